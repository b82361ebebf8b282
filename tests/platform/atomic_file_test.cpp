#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace orvanto::platform
