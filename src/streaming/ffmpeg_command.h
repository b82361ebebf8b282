#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/process.h"
#include "proxy_tunnel/tunnel_handle.h"
#include "streaming/records.h"

namespace orvanto::streaming {

struct FfmpegCommand {
    platform::ProcessSpec process;                        // program from resolve_ffmpeg_path() and every argument
    std::vector<proxy_tunnel::TunnelHandle> tunnels;      // started for proxied rtmp:// destinations
};

std::filesystem::path resolve_ffmpeg_path();
// On an error every tunnel it started has already been aborted.
Result<FfmpegCommand> build_ffmpeg_command(const StreamSession& session);
std::vector<std::string> build_tee_outputs(const std::vector<std::string>& addresses);

}  // namespace orvanto::streaming
