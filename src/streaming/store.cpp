#include "streaming/store.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <sstream>
#include <system_error>

#include "common/ascii.h"
#include "common/guarded.h"
#include "common/white_space.h"
#include "platform/app_paths.h"
#include "platform/atomic_file.h"
#include "platform/random.h"
#include "streaming/ffmpeg_command.h"
#include "streaming/folder_scan.h"
#include "streaming/records_json.h"
#include "streaming/runner.h"
#include "streaming/supervision.h"

namespace orvanto::streaming {

namespace {

using SessionsFile = Guarded<std::optional<std::filesystem::path>>;

// Saves run without any part's lock, so two of them may overlap. Each snapshot gets a number
// while the session map is locked; a save writes only if no later snapshot of the same file
// has been written already, and saves of one file never write at the same time.
std::atomic<std::uint64_t> g_snapshot_counter{0};
std::mutex g_save_mutex;
std::map<std::filesystem::path, std::uint64_t> g_written_snapshot;
// Files whose last save failed, guarded by g_save_mutex: a failure is told only on the way in.
std::set<std::filesystem::path> g_failing_files;
// What this run last read from each file or wrote to it (nothing: there was no file), guarded by
// g_save_mutex: a save that finds anything else there keeps that aside first.
std::map<std::filesystem::path, std::optional<std::string>> g_known_text;

Guarded<OutsideChangeReporter> g_outside_reporter;

void tell_outside_change(const std::filesystem::path& file, const std::filesystem::path& copy) {
    std::fprintf(stderr,
                 "sessions file: %s was changed outside Orvanto since it was read; that version is kept as %s\n",
                 file.string().c_str(), copy.string().c_str());
    std::fflush(stderr);
    const OutsideChangeReporter reporter = *g_outside_reporter.lock();
    if (reporter) reporter(file, copy);
}

// Keeps what stands at the file aside when it is not what this run last read or wrote. Answers
// the copy, if one was made. Call with g_save_mutex held.
Result<std::optional<std::filesystem::path>> keep_outside_change(const std::filesystem::path& path,
                                                                 const std::filesystem::path& file) {
    auto known = g_known_text.find(path);
    if (known == g_known_text.end()) return std::optional<std::filesystem::path>();
    // Only a file is an edit; anything else there makes the write fail and be told as before.
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error))) {
        return std::optional<std::filesystem::path>();
    }
    // A file that cannot be read now cannot be compared: it is kept all the same.
    auto now = platform::read_whole_file(file);
    if (now && known->second && *now == *known->second) return std::optional<std::filesystem::path>();
    return platform::move_aside(file, "edited");
}

Guarded<SaveFailureReporter> g_reporter;

// Called with no lock held, after the failure has been noted.
void tell_save_failure(const std::filesystem::path& file, const std::string& reason) {
    std::fprintf(stderr, "sessions file: changes cannot be saved to %s: %s\n", file.string().c_str(), reason.c_str());
    std::fflush(stderr);
    // A copy, called with no lock held: the reporter may take its time.
    const SaveFailureReporter reporter = *g_reporter.lock();
    if (reporter) reporter(file, reason);
}

// Whether this outcome of a save of the file should be told: only the first failure after a
// success (or after the start). Call with g_save_mutex held.
bool note_save_outcome(const std::filesystem::path& file, bool failed) {
    if (!failed) {
        g_failing_files.erase(file);
        return false;
    }
    return g_failing_files.insert(file).second;
}

// The file a path names once symbolic links are followed: a sessions file kept elsewhere
// through a link is read, moved aside and replaced there, and the link stays. A dangling link
// names the file still to be made.
std::filesystem::path resolve_links(std::filesystem::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) return path;
        auto target = std::filesystem::read_symlink(path, error);
        if (error) return path;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

// A damaged sessions file is kept beside the new one for the user to recover, never replaced.
Result<std::optional<std::filesystem::path>> move_damaged_file_aside(const std::filesystem::path& path) {
    return platform::move_aside(path, "damaged");
}

Guarded<DamagedFileReporter> g_damaged_reporter;

void tell_damaged_file(const std::filesystem::path& file, const std::filesystem::path& copy,
                       const std::string& reason) {
    std::fprintf(stderr,
                 "sessions file: %s cannot be read as a list of streams (%s); it is kept as %s and the list "
                 "starts empty\n",
                 file.string().c_str(), reason.c_str(), copy.string().c_str());
    std::fflush(stderr);
    const DamagedFileReporter reporter = *g_damaged_reporter.lock();
    if (reporter) reporter(file, copy, reason);
}

// The run saves nothing over a file it could not load and keeps, and says so once: every change
// of the run would be gone at the next start.
void tell_kept_file(const std::filesystem::path& sessions_file, const std::string& reason) {
    bool tell = false;
    {
        std::lock_guard guard(g_save_mutex);
        tell = note_save_outcome(sessions_file, true);
    }
    if (tell) tell_save_failure(sessions_file, reason);
}

std::vector<StreamSession> copy_all(SessionMap& sessions) {
    std::vector<StreamSession> copies;
    copies.reserve(sessions.size());
    for (const auto& [id, session] : sessions) copies.push_back(clone_stream_session(session));
    return copies;
}

}  // namespace

AppState create_app_state() {
    AppState state;
    state.sessions = std::make_shared<Guarded<SessionMap>>();
    state.processes = std::make_shared<Guarded<ProcessMap>>();
    state.tunnels = std::make_shared<Guarded<TunnelMap>>();
    state.logs = std::make_shared<Guarded<LogMap>>();
    state.sessions_file = std::make_shared<SessionsFile>();
    return state;
}

void load_sessions(AppState& state, const std::filesystem::path& sessions_file) {
    const auto file = resolve_links(sessions_file);
    std::error_code error;
    bool present = std::filesystem::exists(std::filesystem::symlink_status(file, error));
    bool usable = true;
    std::optional<std::string> known;
    if (present) {
        auto text = platform::read_whole_file(file);
        if (text) known = *text;
        std::optional<Result<std::vector<StreamSession>>> parsed;
        if (text) parsed = parse_sessions_file(*text);
        if (!text) {
            // Not damaged: another account's file, or one another program holds. It may read
            // well at the next start, so it is neither moved nor overwritten.
            usable = false;
            tell_kept_file(sessions_file, "it cannot be read and is kept as it is (" + text.error() + ")");
        } else if (*parsed) {
            auto sessions = state.sessions->lock();
            for (auto& session : parsed->value()) {
                session.status = StreamStatus::idle();
                session.stop_requested = false;
                session.stats = SessionStats{};
                session.reconnect_attempts = 0;
                std::string id = session.id;
                sessions->insert_or_assign(std::move(id), std::move(session));
            }
        } else if (auto moved = move_damaged_file_aside(file); !moved) {
            usable = false;
            tell_kept_file(sessions_file, "it cannot be read and is kept as it is, as it cannot be moved aside (" +
                                              moved.error() + ")");
        } else {
            known.reset();
            if (moved->has_value()) tell_damaged_file(file, **moved, parsed->error());
        }
    }
    if (!usable) return;
    {
        std::lock_guard guard(g_save_mutex);
        g_known_text[sessions_file] = std::move(known);
    }
    *state.sessions_file->lock() = sessions_file;
}

void set_damaged_file_reporter(DamagedFileReporter reporter) { *g_damaged_reporter.lock() = std::move(reporter); }

void set_save_failure_reporter(SaveFailureReporter reporter) { *g_reporter.lock() = std::move(reporter); }

void set_outside_change_reporter(OutsideChangeReporter reporter) { *g_outside_reporter.lock() = std::move(reporter); }

void save_sessions(Guarded<SessionMap>& sessions, SessionsFile& sessions_file) {
    std::optional<std::filesystem::path> path = *sessions_file.lock();
    if (!path) return;

    std::vector<StreamSession> copies;
    std::uint64_t snapshot = 0;
    {
        auto map = sessions.lock();
        copies = copy_all(*map);
        snapshot = ++g_snapshot_counter;
    }

    std::string secrets_left_out;
    auto text = write_sessions_file(copies, &secrets_left_out);

    // Looked up at every save: the link may have been pointed elsewhere meanwhile.
    const auto file = resolve_links(*path);
    if (text) {
        platform::create_private_folder(file.parent_path());
    }

    std::optional<std::string> failure;
    std::optional<std::filesystem::path> kept;
    bool tell = false;
    {
        std::lock_guard guard(g_save_mutex);
        auto& written = g_written_snapshot[*path];
        if (snapshot < written) return;
        if (!text) {
            failure = text.error();
        } else if (auto aside = keep_outside_change(*path, file); !aside) {
            failure = "it was changed outside Orvanto and cannot be kept aside (" + aside.error() + ")";
        } else {
            kept = *aside;
            if (auto replaced = platform::replace_file_atomically(file, text.value()); !replaced) {
                failure = replaced.error();
            } else {
                written = snapshot;
                g_known_text[*path] = text.value();
            }
        }
        tell = note_save_outcome(*path, failure.has_value());
    }
    if (kept) tell_outside_change(*path, *kept);
    if (tell) tell_save_failure(*path, *failure);
    if (failure) return;
    // Said once a run: each later save leaves its new secrets out the same way.
    static std::once_flag warned;
    if (!secrets_left_out.empty()) {
        std::call_once(warned, [&] {
            std::fprintf(stderr,
                         "sessions file: saved without its new stream keys and proxy passwords, which cannot be "
                         "protected: %s\n",
                         secrets_left_out.c_str());
        });
    }
}

std::string new_uuid_v4() {
    std::array<std::byte, 16> bytes{};
    platform::fill_random(bytes);
    bytes[6] = (bytes[6] & std::byte{0x0F}) | std::byte{0x40};
    bytes[8] = (bytes[8] & std::byte{0x3F}) | std::byte{0x80};
    const std::span<const std::byte> all(bytes);
    return hex_encode(all.subspan(0, 4)) + '-' + hex_encode(all.subspan(4, 2)) + '-' + hex_encode(all.subspan(6, 2)) +
           '-' + hex_encode(all.subspan(8, 2)) + '-' + hex_encode(all.subspan(10, 6));
}

Result<std::string> create_session(AppState& state, std::optional<std::string> name, VideoSource video_source,
                                   std::vector<StreamConfig> streams, std::optional<std::string> encoder) {
    if (path_holds_nul(video_source.path)) return make_error(std::string(NUL_IN_PATH_TEXT));
    std::error_code error;
    if (video_source.is_folder) {
        if (!std::filesystem::is_directory(video_source.path, error)) return make_error("Folder does not exist");
        auto files = list_video_files(video_source.path);
        if (!files) return make_error("Folder scan failed: " + files.error());
        if (files->empty()) return make_error("Folder has no supported video files");
    } else if (!std::filesystem::is_regular_file(video_source.path, error)) {
        return make_error("Video file does not exist");
    }
    if (streams.empty()) return make_error("At least one destination is required");
    for (const auto& stream : streams) {
        if (stream.rtmp_url.find('\0') != std::string::npos || stream.stream_key.find('\0') != std::string::npos)
            return make_error(std::string(NUL_IN_DESTINATION_TEXT));
    }

    StreamSession session;
    session.id = new_uuid_v4();
    std::size_t number = state.sessions->lock()->size() + 1;
    std::string trimmed_name = name ? std::string(trim_white_space(*name, TrimEnds::both)) : std::string();
    session.name = trimmed_name.empty() ? "Stream " + std::to_string(number) : std::move(trimmed_name);
    std::string trimmed_encoder = encoder ? std::string(trim_white_space(*encoder, TrimEnds::both)) : std::string();
    session.encoder = trimmed_encoder.empty() ? default_encoder() : std::move(trimmed_encoder);
    session.video_source = std::move(video_source);
    session.streams = std::move(streams);
    session.status = StreamStatus::idle();
    session.auto_reconnect = true;

    std::string id = session.id;
    state.sessions->lock()->insert_or_assign(id, std::move(session));
    save_sessions(*state.sessions, *state.sessions_file);
    return id;
}

Result<void> set_session_name(AppState& state, const std::string& id, const std::string& name) {
    std::string trimmed(trim_white_space(name, TrimEnds::both));
    if (trimmed.empty()) return make_error("Name cannot be empty");
    {
        auto sessions = state.sessions->lock();
        auto found = sessions->find(id);
        if (found == sessions->end()) return session_not_found();
        found->second.name = std::move(trimmed);
    }
    save_sessions(*state.sessions, *state.sessions_file);
    return success();
}

Result<std::string> copy_session(AppState& state, const std::string& id) {
    std::optional<StreamSession> source;
    {
        auto sessions = state.sessions->lock();
        auto found = sessions->find(id);
        if (found == sessions->end()) return session_not_found();
        source = clone_stream_session(found->second);
    }
    StreamSession copy;
    copy.id = new_uuid_v4();
    copy.streams = clone_stream_configs(source->streams);
    for (auto& stream : copy.streams) stream.id = new_uuid_v4();
    copy.name = source->name + " (copy)";
    copy.video_source = source->video_source;
    copy.encoder = source->encoder;
    copy.auto_reconnect = source->auto_reconnect;
    copy.status = StreamStatus::idle();

    std::string new_id = copy.id;
    state.sessions->lock()->insert_or_assign(new_id, std::move(copy));
    save_sessions(*state.sessions, *state.sessions_file);
    return new_id;
}

Result<void> remove_session(AppState& state, const std::string& id) {
    auto lifecycle = lock_session_lifecycle(id);
    (void)stop_session(state, id);
    bool removed = state.sessions->lock()->erase(id) > 0;
    state.logs->lock()->erase(id);
    if (!removed) return session_not_found();
    save_sessions(*state.sessions, *state.sessions_file);
    return success();
}

std::optional<StreamSession> find_session(AppState& state, const std::string& id) {
    supervise_sessions(state);
    auto sessions = state.sessions->lock();
    auto found = sessions->find(id);
    if (found == sessions->end()) return std::nullopt;
    return clone_stream_session(found->second);
}

std::vector<StreamSession> collect_sessions(AppState& state) {
    supervise_sessions(state);
    return copy_all(*state.sessions->lock());
}

std::vector<std::string> read_session_log(AppState& state, const std::string& id) {
    auto logs = state.logs->lock();
    auto found = logs->find(id);
    if (found == logs->end()) return {};
    return std::vector<std::string>(found->second.begin(), found->second.end());
}

void append_log(Guarded<LogMap>& logs, const std::string& id, std::string line) {
    auto map = logs.lock();
    SessionLog& log = (*map)[id];
    while (log.size() >= MAX_LOG_LINES) log.pop_front();
    log.push_back(std::move(line));
}

namespace {

template <typename Counted>
std::uint32_t count_sessions(AppState& state, Counted counted) {
    auto sessions = state.sessions->lock();
    std::uint32_t count = 0;
    for (const auto& [id, session] : *sessions) {
        if (counted(session.status.kind)) ++count;
    }
    return count;
}

}  // namespace

std::uint32_t count_active_streams(AppState& state) {
    // Live once its output moves: a session still Starting sends nothing yet.
    return count_sessions(state, [](StreamStatus::Kind kind) { return kind == StreamStatus::Kind::Streaming; });
}

std::uint32_t count_running_streams(AppState& state) {
    return count_sessions(state, [](StreamStatus::Kind kind) {
        return kind == StreamStatus::Kind::Starting || kind == StreamStatus::Kind::Streaming;
    });
}

}  // namespace orvanto::streaming
