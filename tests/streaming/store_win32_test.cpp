// The sessions file at start-up while another program (a virus scanner, the search indexer, a
// sync client) holds it open against readers.
#include "streaming/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>

#include "support/file_holder_win32.h"
#include "support/peer.h"

namespace orvanto::streaming {
namespace {

const std::string TWO_SESSIONS =
    R"([{"id":"a","name":"A","video_source":{"path":"C:\\v.mp4","is_folder":false,"loop_enabled":false},)"
    R"("streams":[],"status":"Idle"},)"
    R"({"id":"b","name":"B","video_source":{"path":"C:\\w.mp4","is_folder":false,"loop_enabled":true},)"
    R"("streams":[],"status":"Streaming"}])";

const test::Hold refusing_readers[] = {
    {"sharing nothing", GENERIC_READ, 0},
    // The rename of a damaged file gets through at once here: a load that did not wait would move
    // a good file aside.
    {"a writer letting others only rename", GENERIC_WRITE, FILE_SHARE_DELETE},
};

std::vector<std::string> entries_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> names_of(AppState& state) {
    std::vector<std::string> names;
    for (const auto& session : collect_sessions(state)) names.push_back(session.name);
    std::sort(names.begin(), names.end());
    return names;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(Win32Store, ASessionsFileHeldForAMomentAgainstReadersIsLoaded) {
    for (const auto& how : refusing_readers) {
        SCOPED_TRACE(how.name);
        test::TempDir folder;
        auto path = folder.path() / "sessions.json";
        write_text(path, TWO_SESSIONS);
        AppState state = create_app_state();
        {
            test::FileHolder holder(path, std::chrono::milliseconds(200), how);
            ASSERT_TRUE(holder.opened());
            load_sessions(state, path);
        }
        EXPECT_EQ(names_of(state), (std::vector<std::string>{"A", "B"}));
        EXPECT_EQ(entries_in(folder.path()), std::vector<std::string>{"sessions.json"});
        EXPECT_EQ(test::read_file(path), TWO_SESSIONS);
        // Later saves go to the file and keep what it held.
        EXPECT_TRUE(set_session_name(state, "a", "A renamed").ok());
        AppState next = create_app_state();
        load_sessions(next, path);
        EXPECT_EQ(names_of(next), (std::vector<std::string>{"A renamed", "B"}));
    }
}

// Held past every wait: the file is kept as it is, this run saves nothing over it, and the user is
// told. A holder that lets it be renamed does not make it a damaged file to move aside: it reads
// whole at the next start.
TEST(Win32Store, ASessionsFileHeldForGoodIsNeverOverwritten) {
    std::mutex mutex;
    std::vector<std::string> told;
    set_save_failure_reporter([&](const std::filesystem::path&, const std::string& reason) {
        std::lock_guard guard(mutex);
        told.push_back(reason);
    });
    set_damaged_file_reporter([&](const std::filesystem::path&, const std::filesystem::path& copy, const std::string&) {
        std::lock_guard guard(mutex);
        told.push_back("moved aside as " + copy.string());
    });
    for (const auto& how : refusing_readers) {
        SCOPED_TRACE(how.name);
        {
            std::lock_guard guard(mutex);
            told.clear();
        }
        test::TempDir folder;
        auto path = folder.path() / "sessions.json";
        write_text(path, TWO_SESSIONS);
        AppState state = create_app_state();
        {
            test::FileHolder holder(path, std::chrono::hours(1), how);
            ASSERT_TRUE(holder.opened());
            ::testing::internal::CaptureStderr();
            load_sessions(state, path);
            (void)::testing::internal::GetCapturedStderr();
        }
        EXPECT_TRUE(names_of(state).empty());
        {
            std::lock_guard guard(mutex);
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].find("it cannot be read and is kept as it is ("), 0u) << told[0];
            EXPECT_NE(told[0].find(platform::win32::error_text(ERROR_SHARING_VIOLATION)), std::string::npos) << told[0];
        }
        (void)remove_session(state, "a");
        EXPECT_EQ(entries_in(folder.path()), std::vector<std::string>{"sessions.json"});
        EXPECT_EQ(test::read_file(path), TWO_SESSIONS);
        AppState next = create_app_state();
        load_sessions(next, path);
        EXPECT_EQ(names_of(next), (std::vector<std::string>{"A", "B"}));
    }
    set_save_failure_reporter(nullptr);
    set_damaged_file_reporter(nullptr);
}

}  // namespace
}  // namespace orvanto::streaming
