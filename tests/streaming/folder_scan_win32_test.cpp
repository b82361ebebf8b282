#include "streaming/folder_scan.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/app_paths.h"
#include "support/peer.h"

namespace orvanto::streaming {
namespace {

namespace fs = std::filesystem;

TEST(Win32FolderScan, NamesBeyondTheAnsiCodePageAreListedAndRecognised) {
    test::TempDir dir;
    const fs::path root = dir.path() / L"\u65e5\u672c";
    fs::create_directories(root);
    for (const wchar_t* name : {L"b \U0001F3A5.mp4", L"a caf\u00e9.MKV", L"c.\u65e5\u672c", L"d.mp4.txt"})
        std::ofstream(root / name) << "x";
    auto files = list_video_files(root);
    ASSERT_TRUE(files.ok()) << files.error();
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ(files->at(0).filename().native(), L"a caf\u00e9.MKV");
    EXPECT_EQ(files->at(1).filename().native(), L"b \U0001F3A5.mp4");
    EXPECT_EQ(platform::path_to_utf8(files->at(1).filename()), "b \xF0\x9F\x8E\xA5.mp4");
}

TEST(Win32FolderScan, AFolderThatCannotBeListedGivesTheSystemText) {
    test::TempDir dir;
    auto files = list_video_files(dir.path() / "absent");
    ASSERT_FALSE(files.ok());
    EXPECT_TRUE(files.error().ends_with(" (os error 3)") || files.error().ends_with(" (os error 2)")) << files.error();
}

}  // namespace
}  // namespace orvanto::streaming
