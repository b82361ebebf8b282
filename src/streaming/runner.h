#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "streaming/app_state.h"
#include "streaming/records.h"

namespace orvanto::streaming {

struct BatchOutcome {
    std::string id;
    bool ok = false;
    std::optional<std::string> error;  // null when ok
};

// A session whose ffmpeg still runs keeps it and the start succeeds: one ffmpeg per session.
// Answered by a start when a stored stream key or proxy password cannot be unprotected here.
inline constexpr const char* UNREADABLE_SECRET_TEXT =
    "A stream key or proxy password of this session cannot be read on this user account; "
    "edit the stream and enter it again";
// Answered by a start when a stream key or proxy password was left out of the sessions file, as
// it could not be protected when it was saved (no protection key). With no key in this run
// either, the text says why (the key file and what is wrong with it).
std::string left_out_secret_text(const std::optional<std::string>& reason_now);

// Held by a start, a stop, a delete and a relaunch of the session for their whole run, so that
// they happen one after the other (one lock may be shared by several sessions).
std::unique_lock<std::recursive_mutex> lock_session_lifecycle(const std::string& id);

Result<void> start_session(AppState& state, const std::string& id);
Result<void> launch_ffmpeg(AppState& state, const std::string& id, StreamSession session);
// Always succeeds; logs "stream stopped" and saves, also for an unknown id.
Result<void> stop_session(AppState& state, const std::string& id);
std::vector<BatchOutcome> start_all_sessions(AppState& state);
std::vector<BatchOutcome> stop_all_sessions(AppState& state);
Result<std::string> probe_ffmpeg_version();

// A run whose output has not advanced for this long (from its start on) is ended, so that
// supervision restarts it: an ingest that stopped reading, or a handshake that never answers.
inline constexpr std::chrono::milliseconds STALL_LIMIT{30000};

namespace testing {
// The next `count` reader threads fail to start, as when the system has no threads left.
void fail_reader_thread_starts(int count);
// Runs launched from now on are ended after `limit` without output (STALL_LIMIT by default).
void set_stall_limit(std::chrono::milliseconds limit);
}  // namespace testing

}  // namespace orvanto::streaming
