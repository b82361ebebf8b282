#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"
#include "streaming/app_state.h"
#include "streaming/log_mask.h"
#include "streaming/send_rate.h"
#include "streaming/tee_failures.h"

namespace orvanto::streaming {

// What the readers of one run know of it beyond their pipe. A process id of -1 belongs to no run:
// the figures are stored whatever run the session is in, and nothing is watched.
struct RunWatch {
    int process_id = -1;  // the run's ffmpeg; its session's run_process_id while it is the current run
    // progress: where the figures go (needed); errors: where the failed destinations go
    std::shared_ptr<Guarded<SessionMap>> sessions;
    std::shared_ptr<Guarded<ProcessMap>> processes;  // progress: where a stalled run's ffmpeg is ended
    std::shared_ptr<Guarded<LogMap>> logs;           // errors: where the lines go (needed); progress: the stall
    std::chrono::milliseconds stall_limit{0};        // progress: 0 watches nothing
    std::vector<TeeDestination> destinations;        // errors: the tee's destinations in order
    std::function<void()> on_streaming;              // progress: after the session turned Streaming
};

// Each is the whole body of one detached reader thread.
// While a block gives no bitrate (ffmpeg has none for its tee output), the figure is measured
// from the traffic of ffmpeg's connections, when a source is given; ffmpeg's own figure stands.
// For the current run, the first block that shows output moves a Starting session to Streaming,
// and a run whose output has not advanced for the stall limit (from its start on) is ended, so
// that supervision restarts it. The pipe is read with that time limit, so this works whether or
// not anybody asks for the sessions.
void read_ffmpeg_progress(platform::UniqueFd stdout_pipe, std::string id, RunWatch watch, TrafficSource traffic = {});
// ffmpeg's error lines name the full destination address, so the keys in them are masked
// before a line is stored. A destination that the tee gives up on is told in a line of the
// engine's own, and for the current run kept in the session's failed destinations.
void read_ffmpeg_stderr(platform::UniqueFd stderr_pipe, std::string id, LogMask mask, RunWatch watch);
std::string take_numeric_prefix(const std::string& text);

// Number forms of the progress report: a whole-value decimal float (sign, digits, fraction,
// exponent, or inf/infinity/nan), and an unsigned 64-bit integer with an optional "+".
std::optional<float> parse_decimal_float(std::string_view text);
std::optional<std::uint64_t> parse_unsigned_integer(std::string_view text);

}  // namespace orvanto::streaming
