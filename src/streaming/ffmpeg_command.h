#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/process.h"
#include "proxy_tunnel/tunnel.h"
#include "proxy_tunnel/tunnel_handle.h"
#include "streaming/log_mask.h"
#include "streaming/records.h"
#include "streaming/tee_failures.h"

namespace orvanto::streaming {

struct FfmpegCommand {
    platform::ProcessSpec process;                    // program from resolve_ffmpeg_path() and every argument
    std::vector<proxy_tunnel::TunnelHandle> tunnels;  // started for proxied rtmp:// destinations
    LogMask log_mask;                                 // where the keys stand in ffmpeg's lines
    std::vector<TeeDestination> destinations;         // in the session's order, which is the tee's
};

std::filesystem::path resolve_ffmpeg_path();
// The same, for a given folder of the running executable (nothing when it is unknown).
std::filesystem::path resolve_ffmpeg_path(const std::optional<std::filesystem::path>& executable_directory);

// The builder's answer for a destination whose address or key holds a NUL character.
inline constexpr std::string_view NUL_IN_DESTINATION_TEXT = "A stream key or server address contains a NUL character";
// The answer of create and of the builder for a video path that holds one: ffmpeg, and every
// system call, would take only the part before it.
inline constexpr std::string_view NUL_IN_PATH_TEXT = "A video file or folder path contains a NUL character";
bool path_holds_nul(const std::filesystem::path& path);

// On an error every tunnel it started has already been aborted. The line for a proxy that is
// skipped and the lines of the tunnels it starts go to standard error and to report.
Result<FfmpegCommand> build_ffmpeg_command(const StreamSession& session, const proxy_tunnel::TunnelReport& report = {});

// How the builder starts a tunnel; proxy_tunnel::start_tunnel unless a test stands in for it.
using TunnelStarter =
    std::function<Result<proxy_tunnel::TunnelHandle>(const ProxyConfig& proxy, const std::string& target_host,
                                                     std::uint16_t target_port, proxy_tunnel::TunnelReport report)>;
Result<FfmpegCommand> build_ffmpeg_command(const StreamSession& session, const TunnelStarter& start_tunnel,
                                           const proxy_tunnel::TunnelReport& report = {});

// The steps of the builder, in its order.
// The files ffmpeg reads: the video, or the video files of the folder as listed now (unrepeated).
Result<std::vector<std::filesystem::path>> list_command_inputs(const StreamSession& session);
// Refuses a destination whose address or key holds a NUL character.
Result<void> check_destination_texts(const StreamSession& session);
// A tunnel for each proxied rtmp:// destination, with the line for each other proxied one skipped.
struct DestinationTunnels {
    std::vector<proxy_tunnel::TunnelHandle> handles;
    std::vector<std::optional<std::uint16_t>> ports;  // per destination in order: its tunnel's local port
};
Result<DestinationTunnels> open_destination_tunnels(const StreamSession& session, const TunnelStarter& start_tunnel,
                                                    const proxy_tunnel::TunnelReport& report = {});
// The argument list for the inputs and the tunnels' ports, and what goes with it; opens nothing.
struct FfmpegArguments {
    std::vector<std::string> args;
    LogMask log_mask;
    std::vector<TeeDestination> destinations;
};
Result<FfmpegArguments> build_ffmpeg_arguments(const StreamSession& session,
                                               const std::vector<std::filesystem::path>& inputs,
                                               const std::vector<std::optional<std::uint16_t>>& tunnel_ports = {});

// Where ffmpeg sends one destination: the address, the stream name when it goes as the entry's
// rtmp_playpath option rather than at the end of the address, and the tcUrl the ingest is to get
// when it is not the one ffmpeg makes of the address (a tunnel's).
struct TeeTarget {
    std::string address;
    std::optional<std::string> playpath;
    std::optional<std::string> tc_url;
};
// One "[f=flv:onfail=ignore]" entry per target, escaped by ffmpeg's tee rules so that every
// address and key arrives unchanged.
std::vector<std::string> build_tee_outputs(const std::vector<TeeTarget>& targets);
// The same entries before their escaping for the tee's "|" list: what ffmpeg prints as a slave.
std::vector<std::string> build_tee_entries(const std::vector<TeeTarget>& targets);
// A backslash before each of: backslash, quote, white space and the given characters.
std::string escape_tee_token(std::string_view text, std::string_view specials);

}  // namespace orvanto::streaming
