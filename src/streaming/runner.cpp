#include "streaming/runner.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/utf8.h"
#include "platform/app_paths.h"
#include "platform/data_protection.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/socket_traffic.h"
#include "streaming/ffmpeg_command.h"
#include "streaming/output_readers.h"
#include "streaming/records_json.h"
#include "streaming/store.h"

namespace orvanto::streaming {

using proxy_tunnel::abort_tunnels;

namespace {

std::atomic<int> failing_thread_starts{0};

// Starts, stops and deletes of one session run one after the other: a stop that ran between a
// start's steps could find nothing yet to end, and the start would then leave its ffmpeg running.
// Sessions share a few locks by their id's hash; recursive, as a delete runs a stop.
constexpr std::size_t LIFECYCLE_LOCKS = 64;
std::array<std::recursive_mutex, LIFECYCLE_LOCKS> lifecycle_locks;
std::atomic<std::chrono::milliseconds::rep> stall_limit_ms{STALL_LIMIT.count()};

template <typename Body>
void start_detached_thread(Body body) {
    if (failing_thread_starts.load() > 0 && failing_thread_starts.fetch_sub(1) > 0) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::thread(std::move(body)).detach();
}

void set_status(AppState& state, const std::string& id, StreamStatus status) {
    state.sessions->with([&](SessionMap& sessions) {
        auto found = sessions.find(id);
        if (found != sessions.end()) found->second.status = std::move(status);
    });
}

// True while the registered child of the id has not been seen to end.
bool has_running_child(ProcessMap& processes, const std::string& id) {
    auto found = processes.find(id);
    if (found == processes.end()) return false;
    auto state = found->second.try_wait();
    return !state.ok() || !state->has_value();
}

// A run's log mask, known once its command is built; a tunnel's line may come from a worker of the
// tunnel runtime at any time.
class SharedLogMask {
public:
    void set(LogMask mask) {
        std::lock_guard lock(m_mutex);
        m_mask = std::move(mask);
    }
    std::string apply(std::string line) {
        std::lock_guard lock(m_mutex);
        return m_mask.apply(std::move(line));
    }

private:
    std::mutex m_mutex;
    LogMask m_mask;
};

Result<void> fail_with_status(AppState& state, const std::string& id, std::string text) {
    set_status(state, id, StreamStatus::error(text));
    return make_error(std::move(text));
}

bool has_left_out_secret(const StreamConfig& stream) {
    return stream.unreadable_stream_key == LEFT_OUT_SECRET ||
           (stream.proxy && stream.proxy->unreadable_password == LEFT_OUT_SECRET);
}

// Why a secret entered now could not be kept either, or nothing when it could.
std::optional<std::string> protection_problem_now() {
    auto probe = platform::protect_secret("probe");
    if (probe) return std::nullopt;
    return probe.error();
}

}  // namespace

std::string left_out_secret_text(const std::optional<std::string>& reason_now) {
    if (!reason_now) {
        return "A stream key or proxy password of this session was not saved, as no protection key could be had "
               "then; edit the stream and enter it again";
    }
    return "A stream key or proxy password of this session was not saved, as it cannot be protected: " + *reason_now +
           "; once that is mended, edit the stream and enter it again";
}

namespace testing {
void fail_reader_thread_starts(int count) { failing_thread_starts.store(count); }
void set_stall_limit(std::chrono::milliseconds limit) { stall_limit_ms.store(limit.count()); }
}  // namespace testing

std::unique_lock<std::recursive_mutex> lock_session_lifecycle(const std::string& id) {
    return std::unique_lock(lifecycle_locks[std::hash<std::string>{}(id) % LIFECYCLE_LOCKS]);
}

Result<void> start_session(AppState& state, const std::string& id) {
    auto lifecycle = lock_session_lifecycle(id);
    auto copy = state.sessions->with([&](SessionMap& sessions) -> std::optional<StreamSession> {
        auto found = sessions.find(id);
        if (found == sessions.end()) return std::nullopt;
        return found->second;
    });
    if (!copy) return session_not_found();

    if (state.processes->with([&](ProcessMap& processes) { return has_running_child(processes, id); })) {
        return success();
    }

    state.sessions->with([&](SessionMap& sessions) {
        auto found = sessions.find(id);
        if (found == sessions.end()) return;
        found->second.status = StreamStatus::starting();
        found->second.stop_requested = false;
        found->second.stats = SessionStats{};
        found->second.reconnect_attempts = 0;
    });
    return launch_ffmpeg(state, id, std::move(*copy));
}

Result<void> launch_ffmpeg(AppState& state, const std::string& id, StreamSession session) {
    if (session.streams.empty()) return fail_with_status(state, id, "No destinations configured");
    // A key kept in the protected form of another account would go out empty; the ingest would
    // only refuse it later, with nothing for the user to act on.
    for (const auto& stream : session.streams) {
        if (has_left_out_secret(stream))
            return fail_with_status(state, id, left_out_secret_text(protection_problem_now()));
    }
    for (const auto& stream : session.streams) {
        if (has_unreadable_secret(stream)) return fail_with_status(state, id, UNREADABLE_SECRET_TEXT);
    }

    // The builder's and the tunnels' diagnostics are the user's only clue to a proxy that fails
    // or is skipped, so they reach the session's log as well as standard error.
    auto run_mask = std::make_shared<SharedLogMask>();
    auto report = [logs = state.logs, id, run_mask](const std::string& line) {
        append_log(*logs, id, run_mask->apply(line));
    };
    auto command = build_ffmpeg_command(session, report);
    if (!command) return fail_with_status(state, id, command.error());
    run_mask->set(command->log_mask);
    std::vector<proxy_tunnel::TunnelHandle> tunnels = std::move(command->tunnels);

    auto child = platform::spawn_process(command->process);
    if (!child) {
        abort_tunnels(tunnels);
        std::string text = child.error();
        set_status(state, id, StreamStatus::error("ffmpeg spawn failed: " + text));
        append_log(*state.logs, id, "spawn error: " + text);
        return make_error("ffmpeg spawn failed: " + text);
    }

    // The run is the session's current one from here: output still read from an earlier run
    // changes nothing, and what this one reports starts empty.
    const int process_id = child->pid();
    for (const auto& tunnel : tunnels) tunnel.admit(process_id);
    state.sessions->with([&](SessionMap& sessions) {
        auto found = sessions.find(id);
        if (found == sessions.end()) return;
        found->second.run_process_id = process_id;
        found->second.stats.failed_destinations.clear();
        found->second.run_trouble.clear();
        found->second.run_errors_read = false;
    });

    // Kill-on-close needs no step here: every child is tied to the application when it is spawned.
    try {
        TrafficSource traffic =
            [process = std::make_shared<platform::ProcessTraffic>(child->pid())]() -> std::optional<TrafficReading> {
            auto connections = process->read();
            if (!connections) return std::nullopt;
            return TrafficReading{std::chrono::steady_clock::now(), std::move(*connections)};
        };
        RunWatch watch;
        watch.process_id = process_id;
        watch.sessions = state.sessions;
        watch.processes = state.processes;
        watch.logs = state.logs;
        watch.stall_limit = std::chrono::milliseconds(stall_limit_ms.load());
        watch.destinations = command->destinations;
        watch.on_streaming = state.on_streaming;
        start_detached_thread([pipe = child->take_stdout(), id, watch, traffic]() mutable {
            read_ffmpeg_progress(std::move(pipe), std::move(id), std::move(watch), std::move(traffic));
        });
        start_detached_thread([pipe = child->take_stderr(), id, mask = command->log_mask, watch]() mutable {
            read_ffmpeg_stderr(std::move(pipe), std::move(id), std::move(mask), std::move(watch));
        });
    } catch (const std::system_error& error) {
        (void)child->terminate_and_wait();
        abort_tunnels(tunnels);
        return fail_with_status(state, id,
                                "ffmpeg output reader failed to start: " + platform::os_error_text(error.code()));
    }

    // Two starts of one session at the same moment: the child registered first is kept, and its
    // run stays the current one.
    std::optional<int> kept = state.processes->with([&](ProcessMap& processes) -> std::optional<int> {
        if (has_running_child(processes, id)) {
            (void)child->terminate_and_wait();
            return processes.at(id).pid();
        }
        processes.insert_or_assign(id, std::move(*child));
        return std::nullopt;
    });
    if (kept) {
        abort_tunnels(tunnels);
        state.sessions->with([&](SessionMap& sessions) {
            auto found = sessions.find(id);
            if (found != sessions.end()) found->second.run_process_id = *kept;
        });
        return success();
    }

    std::vector<std::uint16_t> tunnel_ports;
    for (const auto& tunnel : tunnels) tunnel_ports.push_back(tunnel.local_port);
    if (!tunnels.empty()) {
        state.tunnels->with([&](TunnelMap& map) {
            auto& registered = map[id];
            // Left by an earlier run whose end no pass saw: nobody else would abort them.
            abort_tunnels(registered);
            registered = std::move(tunnels);
        });
    }

    // A stop or a delete that came while this launch ran found nothing registered to end: the
    // launch takes its child and tunnels back out itself.
    bool still_wanted = state.sessions->with([&](SessionMap& sessions) {
        auto found = sessions.find(id);
        return found != sessions.end() && !found->second.stop_requested;
    });
    if (!still_wanted) {
        state.processes->with([&](ProcessMap& processes) {
            auto found = processes.find(id);
            if (found == processes.end() || found->second.pid() != process_id) return;
            (void)found->second.terminate_and_wait();
            processes.erase(found);
        });
        if (!tunnel_ports.empty()) {
            state.tunnels->with([&](TunnelMap& map) {
                auto found = map.find(id);
                if (found == map.end()) return;
                std::vector<std::uint16_t> registered;
                for (const auto& tunnel : found->second) registered.push_back(tunnel.local_port);
                if (registered != tunnel_ports) return;
                abort_tunnels(found->second);
                map.erase(found);
            });
        }
        return success();
    }
    // The status stays Starting until the run's output moves (see read_ffmpeg_progress).
    append_log(*state.logs, id, "ffmpeg process started");
    return success();
}

Result<void> stop_session(AppState& state, const std::string& id) {
    auto lifecycle = lock_session_lifecycle(id);
    state.sessions->with([&](SessionMap& sessions) {
        auto found = sessions.find(id);
        if (found == sessions.end()) return;
        found->second.status = StreamStatus::stopping();
        found->second.stop_requested = true;
    });
    state.processes->with([&](ProcessMap& processes) {
        auto node = processes.extract(id);
        if (node) (void)node.mapped().terminate_and_wait();
    });
    state.tunnels->with([&](TunnelMap& map) {
        auto node = map.extract(id);
        if (node) abort_tunnels(node.mapped());
    });
    state.sessions->with([&](SessionMap& sessions) {
        auto found = sessions.find(id);
        if (found == sessions.end()) return;
        found->second.status = StreamStatus::idle();
        found->second.reconnect_attempts = 0;
    });
    append_log(*state.logs, id, "stream stopped");
    save_sessions(*state.sessions, *state.sessions_file);
    return success();
}

namespace {

std::vector<std::string> session_ids(AppState& state) {
    return state.sessions->with([](SessionMap& sessions) {
        std::vector<std::string> ids;
        ids.reserve(sessions.size());
        for (const auto& entry : sessions) ids.push_back(entry.first);
        return ids;
    });
}

template <typename Operation>
std::vector<BatchOutcome> for_every_session(AppState& state, Operation operation) {
    std::vector<BatchOutcome> outcomes;
    for (auto& id : session_ids(state)) {
        auto result = operation(state, id);
        BatchOutcome outcome{id, result.ok(), std::nullopt};
        if (!result.ok()) outcome.error = result.error();
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

}  // namespace

std::vector<BatchOutcome> start_all_sessions(AppState& state) { return for_every_session(state, start_session); }

std::vector<BatchOutcome> stop_all_sessions(AppState& state) { return for_every_session(state, stop_session); }

Result<std::string> probe_ffmpeg_version() {
    std::filesystem::path program = resolve_ffmpeg_path();
    auto run = platform::run_to_completion({program, {"-version"}});
    if (!run) return make_error("failed to run " + platform::path_to_utf8(program) + ": " + run.error());
    if (run->exit_code != 0) {
        return make_error("ffmpeg returned ExitStatus(ExitStatus(" +
                          std::to_string(static_cast<std::uint32_t>(run->exit_code)) + "))");
    }
    std::string text = decode_utf8_lossy(run->standard_output);
    auto end = text.find('\n');
    if (end == std::string::npos) return text;
    if (end > 0 && text[end - 1] == '\r') --end;
    return text.substr(0, end);
}

}  // namespace orvanto::streaming
