#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "streaming/app_state.h"
#include "streaming/records.h"

namespace orvanto::streaming {

AppState create_app_state();
void load_sessions(AppState& state, const std::filesystem::path& sessions_file);
void save_sessions(Guarded<SessionMap>& sessions, Guarded<std::optional<std::filesystem::path>>& sessions_file);

// Told when saving the sessions file starts to fail, and again when it fails after a save of it
// has succeeded since; later failures in a row tell nothing more. Each such failure also writes
// one line to standard error. Called on the thread of the failing save (a command's worker, or
// the main thread at start-up and exit), with the file and the reason.
using SaveFailureReporter = std::function<void(const std::filesystem::path& file, const std::string& reason)>;
void set_save_failure_reporter(SaveFailureReporter reporter);

// Told when the sessions file could not be parsed at start-up and was moved aside, so that the
// run starts with an empty list: the file, the copy it now is, and why it was refused. Also
// written to standard error. Called on the loading thread.
using DamagedFileReporter = std::function<void(const std::filesystem::path& file, const std::filesystem::path& copy,
                                               const std::string& reason)>;
void set_damaged_file_reporter(DamagedFileReporter reporter);

// Told when a save found the sessions file changed since this run last read or wrote it (an edit
// by hand, another program): that version is kept under a dated name before the save replaces
// it. The file and the copy; also written to standard error. Called on the saving thread.
using OutsideChangeReporter = std::function<void(const std::filesystem::path& file, const std::filesystem::path& copy)>;
void set_outside_change_reporter(OutsideChangeReporter reporter);

// The answer to a call that names a session that is not there.
inline Error session_not_found() { return make_error("Session not found"); }

Result<std::string> create_session(AppState& state, std::optional<std::string> name, VideoSource video_source,
                                   std::vector<StreamConfig> streams, std::optional<std::string> encoder);
Result<void> set_session_name(AppState& state, const std::string& id, const std::string& name);
Result<std::string> copy_session(AppState& state, const std::string& id);
Result<void> remove_session(AppState& state, const std::string& id);
std::optional<StreamSession> find_session(AppState& state, const std::string& id);
std::vector<StreamSession> collect_sessions(AppState& state);
std::vector<std::string> read_session_log(AppState& state, const std::string& id);
void append_log(Guarded<LogMap>& logs, const std::string& id, std::string line);
// Sessions that are live: Streaming, their output moving.
std::uint32_t count_active_streams(AppState& state);
// Sessions a quit would stop: Starting (connecting, or between restarts) or Streaming.
std::uint32_t count_running_streams(AppState& state);

// A random version-4 UUID, 36 lower-case characters.
std::string new_uuid_v4();

}  // namespace orvanto::streaming
