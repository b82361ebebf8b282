/*
 * Runs one supervision pass over the ffmpeg children. It reaps those that have ended and sets each
 * ended session's status under the sessions lock. It logs the ends that are not restarted and
 * aborts their tunnels, then relaunches each session that may still reconnect after a growing
 * pause. Restarts work on copies of the sessions taken under the lock, so the pauses run with no
 * map lock held. Before each relaunch the session's lifecycle lock is taken and the wish to
 * relaunch is checked again. The pass ends with one save of the sessions file, and only when
 * something ended.
 */
#include "streaming/supervision.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <unordered_set>

#include "streaming/runner.h"
#include "streaming/store.h"

namespace orvanto::streaming {

namespace {

// Extracting the entry before aborting means a missing id does nothing, and a second call for the
// same id finds nothing left to abort.
void abort_tunnels_of(AppState& state, const std::string& id) {
    state.tunnels->with([&](TunnelMap& map) {
        auto node = map.extract(id);
        if (node) proxy_tunnel::abort_tunnels(node.mapped());
    });
}

// The error output of an ended run reaches its end a moment after the process: its last lines say
// what the run saw. Waited for a little, never for long: the pause follows anyway.
constexpr auto LAST_WORDS_WAIT = std::chrono::milliseconds(500);

// Polls every 10 ms until the session's run_errors_read is set or LAST_WORDS_WAIT has passed, then
// returns run_trouble as it stands. A session that no longer exists gives an empty string, which
// the caller words as a crash.
std::string trouble_seen(AppState& state, const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + LAST_WORDS_WAIT;
    for (;;) {
        // The lambda yields nullopt only while the errors are unread, so an empty optional means
        // keep waiting and an empty string means there is nothing to report.
        auto seen = state.sessions->with([&](SessionMap& sessions) -> std::optional<std::string> {
            auto found = sessions.find(id);
            if (found == sessions.end()) return std::string();
            if (!found->second.run_errors_read) return std::nullopt;
            return found->second.run_trouble;
        });
        if (seen) return *seen;
        if (std::chrono::steady_clock::now() >= deadline) {
            return state.sessions->with([&](SessionMap& sessions) {
                auto found = sessions.find(id);
                return found == sessions.end() ? std::string() : found->second.run_trouble;
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A stop or a delete may have come while the pass paused; a start may have launched already.
bool relaunch_still_wanted(AppState& state, const std::string& id) {
    bool wanted = state.sessions->with([&](SessionMap& sessions) {
        auto found = sessions.find(id);
        return found != sessions.end() && !found->second.stop_requested;
    });
    // The session must still exist, have no stop requested and have no process in the map. The
    // caller holds the session's lifecycle lock around this check and the launch.
    return wanted && !state.processes->with([&](ProcessMap& processes) { return processes.contains(id); });
}

}  // namespace

// Polls each child with try_wait and erases those that report an exit code, keeping id and code. A
// failed wait or a running child stays for the next pass. erase returns the next iterator, so the
// loop advances only in the else branch.
std::vector<ExitRecord> reap_exited_processes(ProcessMap& processes) {
    std::vector<ExitRecord> ended;
    for (auto entry = processes.begin(); entry != processes.end();) {
        auto state = entry->second.try_wait();
        if (state.ok() && state->has_value()) {
            ended.push_back({entry->first, static_cast<std::int32_t>(**state)});
            entry = processes.erase(entry);
        } else {
            ++entry;
        }
    }
    return ended;
}

// Doubles from 500 ms: attempt 1 gives 500*2 = 1000 ms and attempt 3 gives 4000 ms. The shift is
// capped at 4, so attempt 4 and every later one give 8000 ms, and attempt 0 would give 500 ms.
std::chrono::milliseconds reconnect_pause(std::uint32_t attempt) {
    return std::chrono::milliseconds(500) * (1u << std::min<std::uint32_t>(attempt, 4));
}

// A real thread sleep blocks the caller for the whole backoff of every restart in the pass, one
// after another.
void supervise_sessions(AppState& state) {
    supervise_sessions(state, [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
}

void supervise_sessions(AppState& state, const PauseFunction& pause) {
    auto ended = state.processes->with(reap_exited_processes);
    // When no child ended, the pass stops here, so the save is skipped as well.
    if (ended.empty()) return;

    std::vector<std::pair<std::string, StreamSession>> restarts;
    // The ends that are not restarted, told in the log as the card tells them.
    std::vector<std::pair<std::string, std::string>> told;
    state.sessions->with([&](SessionMap& sessions) {
        for (const auto& record : ended) {
            auto found = sessions.find(record.id);
            // An ended id whose session is gone gets no status, log line or restart, though its
            // tunnels are still aborted below.
            if (found == sessions.end()) continue;
            StreamSession& session = found->second;
            // A clean exit returns the session to idle whatever its reconnect settings; only
            // nonzero codes can restart.
            if (record.exit_code == 0) {
                session.status = StreamStatus::idle();
                told.emplace_back(record.id, "the video ended (ffmpeg exited with code 0)");
            } else if (session.auto_reconnect && !session.stop_requested &&
                       session.reconnect_attempts < MAX_RECONNECT_ATTEMPTS) {
                // The counter and status change before the lock is released, so the copy in
                // restarts carries the new count. For example, 2 earlier attempts make it 3, and
                // the pause becomes 4000 ms.
                session.reconnect_attempts += 1;
                session.status = StreamStatus::starting();
                restarts.emplace_back(record.id, session);
            } else {
                // The status keeps only this text. The log line adds the run's trouble in
                // parentheses and, unless a stop was requested, why no restart follows.
                std::string text = "ffmpeg exited with code " + std::to_string(record.exit_code) + " after " +
                                   std::to_string(session.reconnect_attempts) + " retries";
                std::string why;
                if (!session.run_trouble.empty()) why = " (" + session.run_trouble + ")";
                if (session.stop_requested) {
                    // No reason is added: the stop has told its own.
                } else if (!session.auto_reconnect) {
                    why += ": automatic reconnect is off";
                } else {
                    why += ": giving up, no automatic restarts are left";
                }
                told.emplace_back(record.id, text + why);
                session.status = StreamStatus::error(std::move(text));
            }
        }
    });
    // Logging waits until the sessions lock is released.
    for (auto& [id, line] : told) append_log(*state.logs, id, std::move(line));

    // Tunnels of restarting sessions are left here. Each is aborted in the loop below, after its
    // log line and before its pause.
    std::unordered_set<std::string> restarting;
    for (const auto& restart : restarts) restarting.insert(restart.first);
    state.tunnels->with([&](TunnelMap& map) {
        for (const auto& record : ended) {
            if (restarting.contains(record.id)) continue;
            auto node = map.extract(record.id);
            if (node) proxy_tunnel::abort_tunnels(node.mapped());
        }
    });

    // Restarts are handled in turn, each with its own pause, so later ones wait behind earlier
    // ones. session is the copy taken under the lock and is moved into launch_ffmpeg.
    for (auto& [id, session] : restarts) {
        std::uint32_t attempt = session.reconnect_attempts;
        // Worded by what the run's output showed: an ingest that refused every connection is no crash.
        const std::string trouble = trouble_seen(state, id);
        const std::string seen = trouble.empty() ? "ffmpeg crashed" : trouble;
        append_log(*state.logs, id,
                   seen + " — auto-reconnect attempt " + std::to_string(attempt) + "/" +
                       std::to_string(MAX_RECONNECT_ATTEMPTS));
        abort_tunnels_of(state, id);
        pause(reconnect_pause(attempt));
        // The lifecycle lock stays held through the check and the launch, so nothing else taking
        // it can come between them.
        auto lifecycle = lock_session_lifecycle(id);
        // An attempt no longer wanted is dropped with no log line.
        if (!relaunch_still_wanted(state, id)) continue;
        (void)launch_ffmpeg(state, id, std::move(session));
    }

    // One save records every status and attempt count changed in the pass, after all restarts were
    // tried.
    save_sessions(*state.sessions, *state.sessions_file);
}

}  // namespace orvanto::streaming
