#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proxy_tunnel/proxy_config.h"

namespace orvanto::streaming {

// Kept in the tunnel's layer, which the records sit above.
using proxy_tunnel::ProxyConfig;

struct StreamConfig {
    std::string id;
    std::string platform;
    std::string stream_key;
    std::string rtmp_url;
    std::optional<std::uint32_t> bitrate;
    std::optional<std::string> orientation;
    std::optional<ProxyConfig> proxy;
    // As ProxyConfig::unreadable_password, for `stream_key` (which is then empty).
    std::optional<std::string> unreadable_stream_key;
    // As ProxyConfig::password_stored_plain, for `stream_key`.
    bool stream_key_stored_plain = false;

    bool operator==(const StreamConfig&) const = default;
};

struct VideoSource {
    std::filesystem::path path;
    bool is_folder = false;
    bool loop_enabled = false;

    bool operator==(const VideoSource&) const = default;
};

// Idle, Starting, Streaming, Stopping, or Error with its message.
struct StreamStatus {
    enum class Kind { Idle, Starting, Streaming, Stopping, Error };

    Kind kind = Kind::Idle;
    std::string message;  // only meaningful for Error

    static StreamStatus idle() { return {Kind::Idle, {}}; }
    static StreamStatus starting() { return {Kind::Starting, {}}; }
    static StreamStatus streaming() { return {Kind::Streaming, {}}; }
    static StreamStatus stopping() { return {Kind::Stopping, {}}; }
    static StreamStatus error(std::string text) { return {Kind::Error, std::move(text)}; }

    bool is_error() const { return kind == Kind::Error; }
    bool operator==(const StreamStatus&) const = default;
};

// A destination of the current run that ffmpeg gave up on while the others went on.
struct FailedDestination {
    std::string id;     // the destination's own id
    std::string error;  // ffmpeg's reason

    bool operator==(const FailedDestination&) const = default;
};

struct SessionStats {
    float fps = 0;
    float bitrate_kbps = 0;
    float time_s = 0;
    float speed = 0;
    std::uint64_t frames = 0;
    std::uint64_t dropped = 0;
    // In the order they failed; cleared at every start and restart.
    std::vector<FailedDestination> failed_destinations;

    bool operator==(const SessionStats&) const = default;
};

struct StreamSession {
    std::string id;
    std::string name;
    VideoSource video_source;
    std::vector<StreamConfig> streams;
    StreamStatus status;
    bool auto_reconnect = true;
    std::string encoder = "x264";
    // Run-time fields: never stored.
    SessionStats stats;
    std::uint32_t reconnect_attempts = 0;
    bool stop_requested = false;
    // The process id of the current run's ffmpeg (-1 before the first): output of an earlier run
    // that is still being read changes nothing.
    int run_process_id = -1;
    // What the current run's output showed before it ended ("no output for 30 s"), or empty:
    // the restart line says it instead of a bare crash.
    std::string run_trouble;
    // The current run's error output has been read to its end (its last words are in).
    bool run_errors_read = false;

    bool operator==(const StreamSession&) const = default;
};

// Deep copies: nothing is shared with the original afterwards.
StreamSession clone_stream_session(const StreamSession& session);
std::vector<StreamConfig> clone_stream_configs(const std::vector<StreamConfig>& streams);
// "x264"
std::string default_encoder();

// True when a destination holds a stored secret this account could not unprotect.
bool has_unreadable_secret(const StreamConfig& stream);

}  // namespace orvanto::streaming
