#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"
#include "streaming/app_state.h"
#include "streaming/log_mask.h"
#include "streaming/send_rate.h"

namespace orvanto::streaming {

// Each is the whole body of one detached reader thread.
// While a block gives no bitrate (ffmpeg has none for its tee output), the figure is measured
// from the traffic of ffmpeg's connections, when a source is given; ffmpeg's own figure stands.
void read_ffmpeg_progress(platform::UniqueFd stdout_pipe, std::shared_ptr<Guarded<SessionMap>> sessions, std::string id,
                          TrafficSource traffic = {});
// ffmpeg's error lines name the full destination address, so the keys in them are masked
// before a line is stored.
void read_ffmpeg_stderr(platform::UniqueFd stderr_pipe, std::shared_ptr<Guarded<LogMap>> logs, std::string id,
                        LogMask mask);
std::string take_numeric_prefix(const std::string& text);

// Number forms of the progress report: a whole-value decimal float (sign, digits, fraction,
// exponent, or inf/infinity/nan), and an unsigned 64-bit integer with an optional "+".
std::optional<float> parse_decimal_float(std::string_view text);
std::optional<std::uint64_t> parse_unsigned_integer(std::string_view text);

}  // namespace orvanto::streaming
