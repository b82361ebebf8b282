#include "platform/atomic_file.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/handle_win32.h"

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

// Opens the file as a virus scanner or indexer does, without FILE_SHARE_DELETE, so that nothing
// can rename over it or rename it; lets go after the given time, or when the holder is dropped.
class FileHolder {
public:
    FileHolder(const std::filesystem::path& path, std::chrono::milliseconds hold) {
        std::promise<bool> opened;
        auto ready = opened.get_future();
        m_thread = std::thread([this, path, hold, opened = std::move(opened)]() mutable {
            win32::UniqueHandle file = win32::UniqueHandle::from_invalid(::CreateFileW(
                path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
            opened.set_value(file.valid());
            ::WaitForSingleObject(m_release.get(), static_cast<DWORD>(hold.count()));
        });
        m_opened = ready.get();
    }
    ~FileHolder() {
        ::SetEvent(m_release.get());
        m_thread.join();
    }
    bool opened() const { return m_opened; }

private:
    win32::UniqueHandle m_release{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::thread m_thread;
    bool m_opened = false;
};

TEST(Win32AtomicFile, AFileHeldForAMomentIsStillReplacedAndRenamed) {
    test::TempDir folder;
    auto path = folder.path() / "sessions.json";
    ASSERT_TRUE(replace_file_atomically(path, "old").ok());
    {
        FileHolder holder(path, std::chrono::milliseconds(200));
        ASSERT_TRUE(holder.opened());
        auto replaced = replace_file_atomically(path, "new");
        EXPECT_TRUE(replaced.ok()) << replaced.error();
    }
    EXPECT_EQ(test::read_file(path), "new");
    EXPECT_EQ(entries_in(folder.path()), 1u);

    auto aside = folder.path() / "sessions.json.aside";
    {
        FileHolder holder(path, std::chrono::milliseconds(200));
        ASSERT_TRUE(holder.opened());
        auto renamed = rename_without_replacing(path, aside);
        EXPECT_TRUE(renamed.ok()) << renamed.error();
    }
    EXPECT_EQ(test::read_file(aside), "new");
}

TEST(Win32AtomicFile, AFileHeldForGoodFailsWithTheSystemText) {
    test::TempDir folder;
    auto path = folder.path() / "sessions.json";
    ASSERT_TRUE(replace_file_atomically(path, "old").ok());
    FileHolder holder(path, std::chrono::hours(1));
    ASSERT_TRUE(holder.opened());
    const std::string held_texts[] = {win32::error_text(ERROR_SHARING_VIOLATION), win32::error_text(ERROR_ACCESS_DENIED)};

    auto replaced = replace_file_atomically(path, "new");
    ASSERT_FALSE(replaced.ok());
    const std::string prefix = "cannot replace " + win32::to_utf8(path.native()) + ": ";
    EXPECT_TRUE(replaced.error() == prefix + held_texts[0] || replaced.error() == prefix + held_texts[1])
        << replaced.error();
    EXPECT_EQ(test::read_file(path), "old");
    EXPECT_EQ(entries_in(folder.path()), 1u) << "the temporary file is left behind";

    auto renamed = rename_without_replacing(path, folder.path() / "aside");
    ASSERT_FALSE(renamed.ok());
    const std::string rename_prefix = "cannot rename " + win32::to_utf8(path.native()) + ": ";
    EXPECT_TRUE(renamed.error() == rename_prefix + held_texts[0] || renamed.error() == rename_prefix + held_texts[1])
        << renamed.error();
}

}  // namespace
}  // namespace orvanto::platform
