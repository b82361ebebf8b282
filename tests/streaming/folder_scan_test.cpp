/*
 * Checks list_video_files and is_video_file on real entries made in a temporary folder: which ones
 * count as video files, the order they come back in, how the folder is joined to each name and the
 * text given when a folder can't be listed. Each list result is checked with ok(), showing error()
 * on failure, before its value is read.
 */
#include "streaming/folder_scan.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/app_paths.h"
#include "support/peer.h"

namespace orvanto::streaming {
namespace {

namespace fs = std::filesystem;

// Writes one byte so the name is a regular file; the temporary stream closes at the end of the
// statement.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(FolderScan, KeepsVideoFilesDirectlyInsideInByteOrder) {
    test::TempDir dir;
    const auto& root = dir.path();
    for (const char* name : {"B.mp4", "a.mp4", "10.mp4", "2.mp4", "clip.MP4", "clip.WebM", "clip.mpeg", "clip.ts",
                             ".mp4", "notes.txt", "noext", "trailing."}) {
        touch(root / name);
    }
    // A folder named like a video, a file one level down and symlinks to a folder or to nothing
    // are left out; the symlink to a regular file is kept as link.mkv.
    fs::create_directory(root / "x.mp4");
    fs::create_directory(root / "sub");
    touch(root / "sub" / "inner.mp4");
    fs::create_symlink(root / "a.mp4", root / "link.mkv");
    fs::create_symlink(root / "missing.mp4", root / "dangling.mp4");
    fs::create_symlink(root / "sub", root / "folderlink.mp4");

    auto files = list_video_files(root);
    ASSERT_TRUE(files.ok()) << files.error();
    std::vector<fs::path> expected;
    // Byte order puts digits, then upper case, then lower case, so "10" precedes "2" and
    // "clip.MP4" precedes "clip.WebM"; mpeg, ts, ".mp4", notes.txt, noext and "trailing." are
    // dropped.
    for (const char* name : {"10.mp4", "2.mp4", "B.mp4", "a.mp4", "clip.MP4", "clip.WebM", "link.mkv"}) {
        expected.push_back(root / name);
    }
    EXPECT_EQ(*files, expected);
}

TEST(FolderScan, NamesAreOrderedByTheBytesOfTheirUtf8FormOnEverySystem) {
    // In UTF-8 byte order. UTF-16 order would put the two names above U+FFFF (surrogates,
    // 0xD800 on) before U+E000 and U+FF21.
    const std::vector<std::string> ordered = {
        "10.mp4",
        "2.mp4",
        "B.mp4",
        "a.mp4",
        "\xC3\xA9.mp4",          // U+00E9
        "\xE6\x97\xA5.mp4",      // U+65E5
        "\xEE\x80\x80.mp4",      // U+E000
        "\xEF\xBC\xA1.mp4",      // U+FF21
        "\xF0\x90\x80\x80.mp4",  // U+10000
        "\xF0\x9F\x8E\xA5.mp4",  // U+1F3A5
    };
    test::TempDir dir;
    // Made in reverse, so the listed order can't come from the order of creation.
    for (auto name = ordered.rbegin(); name != ordered.rend(); ++name)
        touch(dir.path() / platform::path_from_utf8(*name));
    auto files = list_video_files(dir.path());
    ASSERT_TRUE(files.ok()) << files.error();
    std::vector<std::string> names;
    for (const auto& file : *files) names.push_back(platform::path_to_utf8(file.filename()));
    EXPECT_EQ(names, ordered);
}

TEST(FolderScan, FolderWithTrailingSlashGetsNoDoubledSeparator) {
    test::TempDir dir;
    touch(dir.path() / "a.mkv");
    auto files = list_video_files(dir.path().string() + "/");
    ASSERT_TRUE(files.ok()) << files.error();
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ(files->front().string(), dir.path().string() + "/a.mkv");
}

TEST(FolderScan, EmptyFolderGivesEmptyList) {
    test::TempDir dir;
    auto files = list_video_files(dir.path());
    ASSERT_TRUE(files.ok()) << files.error();
    EXPECT_TRUE(files->empty());
}

TEST(FolderScan, FolderThatCannotBeListedGivesSystemText) {
    test::TempDir dir;
    touch(dir.path() / "file.mp4");
    // The system's text, then "(os error N)" with its number.
    const std::pair<fs::path, std::string> cases[] = {
        {dir.path() / "absent", "No such file or directory (os error 2)"},
        {dir.path() / "file.mp4", "Not a directory (os error 20)"},
    };
    for (const auto& [folder, text] : cases) {
        SCOPED_TRACE(folder.string());
        auto files = list_video_files(folder);
        ASSERT_FALSE(files.ok());
        EXPECT_EQ(files.error(), text);
    }
}

TEST(FolderScan, VideoFileNeedsRegularFileAndKnownExtension) {
    test::TempDir dir;
    const auto& root = dir.path();
    // A byte that is not UTF-8 may stand in the stem but not in the extension, only the last
    // extension counts, and an absent path or a folder is not a video file.
    for (const char* name : {"a.m4v", "b.AVI", "c.Flv", "d.wmv", "e.mov", "\xFF.mp4", "f.\xFFmp4", "g.mp4.txt"}) {
        touch(root / name);
    }
    const std::pair<fs::path, bool> cases[] = {
        {root / "a.m4v", true},
        {root / "b.AVI", true},
        {root / "c.Flv", true},
        {root / "d.wmv", true},
        {root / "e.mov", true},
        {root / "\xFF.mp4", true},
        {root / "f.\xFFmp4", false},
        {root / "g.mp4.txt", false},
        {root / "absent.mp4", false},
        {root / "..", false},
        {root, false},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(is_video_file(path), expected);
    }
}

}  // namespace
}  // namespace orvanto::streaming
