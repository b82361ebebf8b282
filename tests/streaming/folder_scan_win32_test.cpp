#include "streaming/folder_scan.h"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/app_paths.h"
#include "platform/handle_win32.h"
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

TEST(Win32FolderScan, AFolderThatCannotBeListedGivesTheSystemsMessageAndCode) {
    test::TempDir dir;
    std::ofstream(dir.path() / "file.mp4") << "x";
    // Which of these codes a system gives for each path is its own affair; the C runtime's
    // errno texts ("No such file or directory (os error 2)") are none of them.
    struct Case {
        fs::path folder;
        std::vector<DWORD> codes;
    };
    const Case cases[] = {
        {dir.path() / "absent", {ERROR_PATH_NOT_FOUND, ERROR_FILE_NOT_FOUND}},
        {dir.path() / "absent" / "deeper", {ERROR_PATH_NOT_FOUND}},
        {dir.path() / "file.mp4", {ERROR_DIRECTORY, ERROR_PATH_NOT_FOUND, ERROR_INVALID_NAME}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::path_to_utf8(c.folder));
        auto files = list_video_files(c.folder);
        ASSERT_FALSE(files.ok());
        std::vector<std::string> texts;
        for (DWORD code : c.codes) texts.push_back(platform::win32::error_text(code));
        EXPECT_THAT(texts, testing::Contains(files.error()));
    }
}

// Beyond the 260 characters of MAX_PATH the folder is still the one listed, not the working folder.
// Made and removed through the "\\?\" form, which the C++ library's calls do not take either.
TEST(Win32FolderScan, AFolderPathBeyondMaxPathIsListed) {
    test::TempDir dir;
    std::wstring folder = dir.path().native();
    std::vector<std::wstring> made;
    for (int level = 0; folder.size() < 330; ++level) {
        folder += L"\\" + std::wstring(40, static_cast<wchar_t>(L'a' + level));
        made.push_back(folder);
        ASSERT_TRUE(::CreateDirectoryW((L"\\\\?\\" + folder).c_str(), nullptr)) << ::GetLastError();
    }
    ASSERT_GE(folder.size(), 330u);
    const std::vector<std::wstring> names = {L"b.mkv", L"a.mp4", L"notes.txt"};
    for (const auto& name : names) {
        platform::win32::UniqueHandle file = platform::win32::handle_from_invalid(::CreateFileW(
            (L"\\\\?\\" + folder + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
        ASSERT_TRUE(file.valid()) << ::GetLastError();
    }
    // A file of the same name where the wrong folder would be looked in.
    std::ofstream(dir.path() / "a.mp4") << "x";
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());

    auto files = list_video_files(fs::path(folder));
    fs::current_path(before);
    ASSERT_TRUE(files.ok()) << files.error();
    EXPECT_EQ(*files, (std::vector<fs::path>{fs::path(folder) / L"a.mp4", fs::path(folder) / L"b.mkv"}));

    for (const auto& name : names) ::DeleteFileW((L"\\\\?\\" + folder + L"\\" + name).c_str());
    for (auto level = made.rbegin(); level != made.rend(); ++level) ::RemoveDirectoryW((L"\\\\?\\" + *level).c_str());
}

}  // namespace
}  // namespace orvanto::streaming
