#pragma once

#include <memory>
#include <string>

#include "platform/unique_fd.h"
#include "streaming/app_state.h"

namespace orvanto::streaming {

// Each is the whole body of one detached reader thread.
void read_ffmpeg_progress(platform::UniqueFd stdout_pipe, std::shared_ptr<Guarded<SessionMap>> sessions, std::string id);
void read_ffmpeg_stderr(platform::UniqueFd stderr_pipe, std::shared_ptr<Guarded<LogMap>> logs, std::string id);
std::string take_numeric_prefix(const std::string& text);

}  // namespace orvanto::streaming
