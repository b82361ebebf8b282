#include "platform/atomic_file.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "support/peer.h"

namespace orvanto::platform {
namespace {

std::size_t entries_in(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(Win32AtomicFile, ReplacesTheWholeContentAndLeavesNoTemporary) {
    test::TempDir folder;
    auto path = folder.path() / L"sessions.json";
    ASSERT_TRUE(replace_file_atomically(path, "a much longer old content that must not survive").ok());
    ASSERT_TRUE(replace_file_atomically(path, "[]").ok());
    EXPECT_EQ(test::read_file(path), "[]");
    EXPECT_EQ(entries_in(folder.path()), 1u);
    // A name beyond the ANSI code page.
    auto wide = folder.path() / L"caf\u00e9 \u65e5\u672c.json";
    ASSERT_TRUE(replace_file_atomically(wide, "x").ok());
    EXPECT_EQ(test::read_file(wide), "x");
}

TEST(Win32AtomicFile, ErrorsNameThePathAndTheSystemText) {
    test::TempDir folder;
    auto result = replace_file_atomically(folder.path() / "missing" / "f", "x");
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with("cannot create ")) << result.error();
    EXPECT_TRUE(result.error().ends_with(" (os error 3)")) << result.error();  // path not found
}

TEST(Win32AtomicFile, RenameNeverReplaces) {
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

TEST(Win32AtomicFile, TemporariesOfEndedWritersAreRemoved) {
    test::TempDir folder;
    auto path = folder.path() / "sessions.json";
    // Process id 4 is the system's own; an id that is a multiple of four and far above any in
    // use names no process.
    auto stale = folder.path() / "sessions.json.tmp-4000000000-0";
    auto alive = folder.path() / ("sessions.json.tmp-" + std::to_string(::GetCurrentProcessId() + 0) + "-99");
    for (const auto& file : {stale, alive}) ASSERT_TRUE(replace_file_atomically(file, "partial").ok());
    ASSERT_TRUE(replace_file_atomically(path, "[]").ok());
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(alive));  // our own: a write of this run may still use it
}

}  // namespace
}  // namespace orvanto::platform
