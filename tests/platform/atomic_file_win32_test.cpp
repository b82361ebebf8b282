#include "platform/atomic_file.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/handle_win32.h"

#include "support/file_holder_win32.h"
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

// The two ways the layer moves a file, what a failure begins with, and where the content is after.
struct Move {
    std::string verb;
    std::function<Result<void>(const std::filesystem::path&)> run;
    std::string name_after;
    std::string content_after;
};
const Move moves[] = {
    {"replace", [](const auto& file) { return replace_file_atomically(file, "new"); }, "sessions.json", "new"},
    {"rename", [](const auto& file) { return rename_without_replacing(file, file.parent_path() / "aside"); }, "aside",
     "old"},
};

TEST(Win32AtomicFile, AFileHeldForAMomentIsStillReplacedAndRenamed) {
    for (const auto& move : moves) {
        SCOPED_TRACE(move.verb);
        test::TempDir folder;
        auto path = folder.path() / "sessions.json";
        ASSERT_TRUE(replace_file_atomically(path, "old").ok());
        {
            test::FileHolder holder(path, std::chrono::milliseconds(200));
            ASSERT_TRUE(holder.opened());
            auto moved = move.run(path);
            EXPECT_TRUE(moved.ok()) << moved.error();
        }
        EXPECT_EQ(test::read_file(folder.path() / move.name_after), move.content_after);
        EXPECT_EQ(entries_in(folder.path()), 1u);
    }
}

TEST(Win32AtomicFile, AFileHeldForGoodFailsWithTheSystemText) {
    const std::string held_texts[] = {win32::error_text(ERROR_SHARING_VIOLATION),
                                      win32::error_text(ERROR_ACCESS_DENIED)};
    for (const auto& move : moves) {
        SCOPED_TRACE(move.verb);
        test::TempDir folder;
        auto path = folder.path() / "sessions.json";
        ASSERT_TRUE(replace_file_atomically(path, "old").ok());
        test::FileHolder holder(path, std::chrono::hours(1));
        ASSERT_TRUE(holder.opened());
        auto moved = move.run(path);
        ASSERT_FALSE(moved.ok());
        const std::string prefix = "cannot " + move.verb + " " + win32::to_utf8(path.native()) + ": ";
        EXPECT_TRUE(moved.error() == prefix + held_texts[0] || moved.error() == prefix + held_texts[1])
            << moved.error();
        EXPECT_EQ(test::read_file(path), "old");
        EXPECT_EQ(entries_in(folder.path()), 1u) << "a temporary file is left behind";
    }
}

// Holders that keep readers out, and what a read fails with while they hold on. (Wine does not
// hold a read to a byte range that another handle has locked, so a lock violation is not seen here.)
struct ReaderRefusal {
    test::Hold how;
    DWORD code;
};
const ReaderRefusal reader_refusals[] = {
    {{"sharing nothing", GENERIC_READ, 0}, ERROR_SHARING_VIOLATION},
    {{"a writer letting others only rename", GENERIC_WRITE, FILE_SHARE_DELETE}, ERROR_SHARING_VIOLATION},
};

TEST(Win32AtomicFile, ReadsTheWholeFileSharingItWithEveryone) {
    test::TempDir folder;
    auto path = folder.path() / L"caf\u00e9.json";
    std::string content(200000, 'x');
    content[0] = '\0';
    content.back() = '\n';
    ASSERT_TRUE(replace_file_atomically(path, content).ok());
    test::FileHolder holder(path, std::chrono::hours(1),
                            {"a writer that may rename, sharing all", GENERIC_READ | GENERIC_WRITE | DELETE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE});
    ASSERT_TRUE(holder.opened());
    auto read = read_whole_file(path);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), content);

    auto missing = read_whole_file(folder.path() / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "cannot open " + win32::to_utf8((folder.path() / "missing").native()) + ": " +
                                   win32::error_text(ERROR_FILE_NOT_FOUND));
}

TEST(Win32AtomicFile, AFileHeldForAMomentAgainstReadersIsStillReadWhole) {
    for (const auto& refusal : reader_refusals) {
        SCOPED_TRACE(refusal.how.name);
        test::TempDir folder;
        auto path = folder.path() / "sessions.json";
        ASSERT_TRUE(replace_file_atomically(path, "[1, 2]").ok());
        test::FileHolder holder(path, std::chrono::milliseconds(200), refusal.how);
        ASSERT_TRUE(holder.opened());
        auto read = read_whole_file(path);
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(read.value(), "[1, 2]");
    }
}

TEST(Win32AtomicFile, AFileHeldForGoodAgainstReadersFailsWithTheSystemText) {
    for (const auto& refusal : reader_refusals) {
        SCOPED_TRACE(refusal.how.name);
        test::TempDir folder;
        auto path = folder.path() / "sessions.json";
        ASSERT_TRUE(replace_file_atomically(path, "[]").ok());
        test::FileHolder holder(path, std::chrono::hours(1), refusal.how);
        ASSERT_TRUE(holder.opened());
        auto read = read_whole_file(path);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(),
                  "cannot open " + win32::to_utf8(path.native()) + ": " + win32::error_text(refusal.code));
    }
}

}  // namespace
}  // namespace orvanto::platform
