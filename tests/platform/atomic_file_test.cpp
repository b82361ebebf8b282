#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "support/peer.h"

namespace orvanto::platform {
namespace {

TEST(AtomicFile, ReplacesTheWholeContentPrivately) {
    test::TempDir folder;
    auto path = folder.path() / "sessions.json";
    {
        std::FILE* old = std::fopen(path.c_str(), "w");
        std::fputs("a much longer old content that must not survive", old);
        std::fclose(old);
        ::chmod(path.c_str(), 0644);
    }
    ASSERT_TRUE(replace_file_atomically(path, "[]").ok());
    EXPECT_EQ(test::read_file(path), "[]");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(AtomicFile, FailsInAMissingFolder) {
    test::TempDir folder;
    EXPECT_FALSE(replace_file_atomically(folder.path() / "missing" / "f", "x").ok());
}

TEST(AtomicFile, RenameNeverReplaces) {
    test::TempDir folder;
    auto a = folder.path() / "a";
    auto b = folder.path() / "b";
    ASSERT_TRUE(replace_file_atomically(a, "A").ok());
    ASSERT_TRUE(replace_file_atomically(b, "B").ok());
    EXPECT_FALSE(rename_without_replacing(a, b).ok());
    EXPECT_EQ(test::read_file(b), "B");
    auto c = folder.path() / "c";
    ASSERT_TRUE(rename_without_replacing(a, c).ok());
    EXPECT_EQ(test::read_file(c), "A");
    EXPECT_FALSE(std::filesystem::exists(a));
}

TEST(AtomicFile, ReadsTheWholeFileOrSaysWhyNot) {
    test::TempDir folder;
    auto path = folder.path() / "sessions.json";
    std::string content(200000, 'x');
    content[0] = '\0';
    content.back() = '\n';
    ASSERT_TRUE(replace_file_atomically(path, content).ok());
    auto read = read_whole_file(path);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), content);

    struct Case {
        std::filesystem::path path;
        std::string error;
    };
    const Case cases[] = {
        {folder.path() / "missing",
         "cannot open " + (folder.path() / "missing").string() + ": " + std::strerror(ENOENT)},
        {folder.path(), "cannot read " + folder.path().string() + ": " + std::strerror(EISDIR)},
    };
    for (const auto& c : cases) {
        auto failed = read_whole_file(c.path);
        ASSERT_FALSE(failed.ok()) << c.path;
        EXPECT_EQ(failed.error(), c.error);
    }
}

}  // namespace
}  // namespace orvanto::platform
