#include "streaming/ffmpeg_command.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <system_error>

#include "common/ascii.h"
#include "platform/app_paths.h"
#include "proxy_tunnel/tunnel.h"
#include "streaming/folder_scan.h"
#include "streaming/presets.h"
#include "url/url.h"

namespace orvanto::streaming {
namespace {

constexpr std::uint32_t DEFAULT_VIDEO_BITRATE_KBPS = 4500;
constexpr std::uint16_t DEFAULT_RTMP_PORT = 1935;
// The side-car beside the executable; on Windows it would be "ffmpeg.exe".
constexpr const char* SIDECAR_NAME = "ffmpeg";
constexpr const char* BARE_NAME = "ffmpeg";
constexpr const char* TEE_ENTRY_OPTIONS = "[f=flv:onfail=ignore";
constexpr const char* LOOPBACK_PREFIX = "rtmp://127.0.0.1:";

constexpr const char* PORTRAIT_CHAIN =
    "transpose=1,scale=1080:1920:force_original_aspect_ratio=decrease,pad=1080:1920:(ow-iw)/2:(oh-ih)/2,setsar=1";
constexpr const char* LANDSCAPE_CHAIN =
    "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,setsar=1";

// A process argument here carries bytes: a name that is not UTF-8 must reach ffmpeg as it is.
// (Windows names are UTF-16 and reach it as UTF-8, an unpaired surrogate as U+FFFD.)
std::string path_text(const std::filesystem::path& path) { return platform::path_to_utf8(path); }

// NB: with one "-re" per concatenated input every input's clock starts with ffmpeg, so each file
// after the first would be read faster than real time. The concatenated output is paced instead.
std::string concatenation_graph(std::size_t inputs) {
    std::string graph;
    for (std::size_t i = 0; i < inputs; ++i) {
        graph += "[" + std::to_string(i) + ":v][" + std::to_string(i) + ":a]";
    }
    graph += "concat=n=" + std::to_string(inputs) + ":v=1:a=1[catv][cata];[catv]realtime[outv];[cata]arealtime[outa]";
    return graph;
}

void append(std::vector<std::string>& args, std::initializer_list<std::string> tokens) {
    args.insert(args.end(), tokens);
}

void append_encoder(std::vector<std::string>& args, const std::string& encoder, std::uint32_t bitrate) {
    const std::string r1 = std::to_string(bitrate) + "k";
    const std::string r2 = std::to_string(std::uint64_t{bitrate} * 2) + "k";
    if (encoder == "nvenc") {
        append(args, {"-c:v", "h264_nvenc", "-preset", "p4", "-tune", "ll", "-rc", "cbr"});
        append(args, {"-b:v", r1, "-maxrate", r1, "-bufsize", r2});
    } else if (encoder == "qsv") {
        append(args, {"-c:v", "h264_qsv", "-preset", "veryfast", "-b:v", r1, "-maxrate", r1, "-bufsize", r2});
    } else if (encoder == "amf") {
        append(args, {"-c:v", "h264_amf", "-quality", "speed", "-rc", "cbr"});
        append(args, {"-b:v", r1, "-maxrate", r1, "-bufsize", r2});
    } else {
        append(args, {"-c:v", "libx264", "-preset", "ultrafast", "-b:v", r1, "-maxrate", r1, "-bufsize", r2});
        append(args, {"-x264-params", "nal-hrd=cbr"});
    }
}

// What goes between the server address and the key.
std::string key_separator(const std::string& rtmp_url) {
    return !rtmp_url.empty() && rtmp_url.back() == '/' ? "" : "/";
}

std::string destination_address(const StreamConfig& stream) {
    if (stream.stream_key.empty()) return stream.rtmp_url;
    return stream.rtmp_url + key_separator(stream.rtmp_url) + stream.stream_key;
}

// NB: ffmpeg's RTMP handler ends an address at its first space (it takes the rest for librtmp-style
// parameters), so a key holding one goes as the entry's stream name option instead. Only the
// RTMP family (rtmp, rtmps, rtmpt...) knows that option.
bool key_needs_playpath(const StreamConfig& stream) {
    if (stream.stream_key.find(' ') == std::string::npos) return false;
    const std::string_view url = stream.rtmp_url;
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end < 4) return false;
    const std::string scheme = ascii_lower(url.substr(0, scheme_end));
    return scheme.starts_with("rtmp") && scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos;
}

// The tunnel's address: its loopback port, then the path and query of the server's address, then
// the key as typed, so that the ingest gets the same stream name with a proxy as without one.
std::string tunnel_address(std::uint16_t local_port, const url::Url& parsed, const StreamConfig& stream,
                           bool key_as_playpath) {
    std::string address = LOOPBACK_PREFIX + std::to_string(local_port);
    auto server = url::parse(stream.rtmp_url);
    const bool key_apart = !stream.stream_key.empty() && server.ok();
    const url::Url& path_source = key_apart ? *server : parsed;
    address += path_source.path();
    if (path_source.query) address += "?" + *path_source.query;
    if (key_apart) address += key_separator(stream.rtmp_url) + (key_as_playpath ? "" : stream.stream_key);
    return address;
}

// NB: ffmpeg gives the ingest a tcUrl made of the host and port it connects to and the application
// it reads from the address, which through a tunnel names the loopback port. A proxied entry gets
// the tcUrl a direct connection sends instead, built by ffmpeg's own rules (libavformat's
// av_url_split and rtmp_open): the host as written in the server's address, its port, and the
// application ffmpeg reads from the path it is given.
struct TcUrl {
    std::string prefix;       // "rtmp://" + host + ":" + port + "/"
    std::string application;  // as ffmpeg reads it from the path
    std::size_t end_in_path;  // where the application ends in that path
};

// The host of an address as ffmpeg splits it: after the scheme and "//", before the first "/", "?"
// or "#", after the last "@", without brackets and port.
std::string ffmpeg_host(std::string_view address) {
    auto colon = address.find(':');
    if (colon == std::string_view::npos) return "";
    std::string_view rest = address.substr(colon + 1);
    for (int slash = 0; slash < 2 && rest.starts_with('/'); ++slash) rest.remove_prefix(1);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
        if (auto bracket = authority.find(']'); bracket != std::string_view::npos) {
            return std::string(authority.substr(1, bracket - 1));
        }
    }
    return std::string(authority.substr(0, authority.find(':')));
}

// The application ffmpeg's RTMP handler reads from a path (everything from the first "/", "?" or
// "#" after the host); where it ends in that path.
std::pair<std::string, std::size_t> ffmpeg_application(std::string_view path) {
    path = path.substr(0, path.find(' '));  // the rest would be librtmp-style parameters
    auto query = path.find('?');
    if (query != std::string_view::npos && path.find("slist=", query) != std::string_view::npos) {
        if (query == 0) return {"", 0};
        return {std::string(path.substr(1, query - 1)), query};
    }
    if (path.starts_with("/ondemand/")) return {"ondemand", 9};
    const std::size_t next = path.empty() ? 0 : 1;
    const auto first = path.find('/', next);
    if (first == std::string_view::npos) return {std::string(path.substr(next)), path.size()};
    const auto colon = path.find(':', first + 1);
    const auto second = path.find('/', first + 1);
    const auto end =
        second == std::string_view::npos || (colon != std::string_view::npos && colon < second) ? first : second;
    return {std::string(path.substr(1, end - 1)), end};
}

TcUrl direct_tc_url(const std::string& server_address, std::uint16_t port, std::string_view loopback_path) {
    std::string host = ffmpeg_host(server_address);
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    auto [application, end] = ffmpeg_application(loopback_path);
    return {"rtmp://" + host + ":" + std::to_string(port) + "/", std::move(application), end};
}

// A target's key as ffmpeg prints it: at the end of the address (also in its escaped form, as in
// the whole tee argument) or as the entry's stream name option.
void add_masked_forms(LogMask& mask, const TeeTarget& target, const std::string& key) {
    if (key.empty()) return;
    if (target.playpath) {
        const std::string value = escape_tee_token(key, ":]");
        mask.add("rtmp_playpath=", value, "]");
        mask.add("rtmp_playpath=", escape_tee_token(value, "|"), "]");
        return;
    }
    if (!target.address.ends_with(key)) return;
    const std::string before = target.address.substr(0, target.address.size() - key.size());
    mask.add(before, key);
    mask.add(escape_tee_token(before, "|"), escape_tee_token(key, "|"));
}

// A tcUrl holds the key only where the application ffmpeg reads from the path reaches into it
// (a server address without an application, or a key holding a "/"); all of the application is
// masked then, in the entry's option as ffmpeg prints it, raw or tee-escaped.
void add_masked_tc_url(LogMask& mask, const TcUrl& tc_url, std::string_view loopback_path, std::string_view key) {
    if (key.empty() || tc_url.application.empty()) return;
    const std::size_t key_start = loopback_path.ends_with(key) ? loopback_path.size() - key.size() : 0;
    if (tc_url.end_in_path <= key_start) return;
    const std::string before = "rtmp_tcurl=" + escape_tee_token(tc_url.prefix, ":]");
    const std::string value = escape_tee_token(tc_url.application, ":]");
    mask.add(before, value, "]");
    mask.add(escape_tee_token(before, "|"), escape_tee_token(value, "|"), "]");
}

}  // namespace

std::filesystem::path resolve_ffmpeg_path(const std::optional<std::filesystem::path>& executable_directory) {
    if (!executable_directory || executable_directory->empty()) return BARE_NAME;
    const auto candidate = *executable_directory / (SIDECAR_NAME + std::string(platform::EXECUTABLE_SUFFIX));
    std::error_code error;
    if (std::filesystem::exists(candidate, error)) return candidate;
    return BARE_NAME;
}

bool path_holds_nul(const std::filesystem::path& path) {
    return path.native().find(std::filesystem::path::value_type{}) != std::filesystem::path::string_type::npos;
}

std::filesystem::path resolve_ffmpeg_path() { return resolve_ffmpeg_path(platform::executable_directory()); }

std::string escape_tee_token(std::string_view text, std::string_view specials) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        // A backslash keeps the next character as it is: a quote, a separator, and white space
        // that would otherwise be trimmed at either end of the token.
        if (c == '\\' || c == '\'' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
            specials.find(c) != std::string_view::npos) {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

std::vector<std::string> build_tee_entries(const std::vector<TeeTarget>& targets) {
    std::vector<std::string> entries;
    entries.reserve(targets.size());
    for (const auto& target : targets) {
        std::string entry = TEE_ENTRY_OPTIONS;
        if (target.tc_url) entry += ":rtmp_tcurl=" + escape_tee_token(*target.tc_url, ":]");
        if (target.playpath) entry += ":rtmp_playpath=" + escape_tee_token(*target.playpath, ":]");
        entry += "]" + target.address;
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<std::string> build_tee_outputs(const std::vector<TeeTarget>& targets) {
    std::vector<std::string> entries = build_tee_entries(targets);
    for (auto& entry : entries) entry = escape_tee_token(entry, "|");
    return entries;
}

namespace {

// A platform's own name ("YouTube"), with its place when the session has it more than once; a
// custom server's address with the key masked.
std::string destination_name(const StreamSession& session, std::size_t index, const LogMask& mask) {
    const StreamConfig& stream = session.streams[index];
    static const auto presets = build_platform_presets();
    auto preset = presets.find(stream.platform);
    if (stream.platform == "custom" || preset == presets.end()) return mask.apply(destination_address(stream));
    auto same = std::count_if(session.streams.begin(), session.streams.end(),
                              [&](const StreamConfig& other) { return other.platform == stream.platform; });
    if (same == 1) return preset->second.name;
    return preset->second.name + " (destination " + std::to_string(index + 1) + ")";
}

}  // namespace

Result<FfmpegCommand> build_ffmpeg_command(const StreamSession& session, const proxy_tunnel::TunnelReport& report) {
    TunnelStarter start = [](const ProxyConfig& proxy, const std::string& host, std::uint16_t port,
                             proxy_tunnel::TunnelReport diagnostics) {
        return proxy_tunnel::start_tunnel(proxy, host, port, std::move(diagnostics));
    };
    return build_ffmpeg_command(session, start, report);
}

Result<FfmpegCommand> build_ffmpeg_command(const StreamSession& session, const TunnelStarter& start_tunnel,
                                           const proxy_tunnel::TunnelReport& report) {
    auto inputs = ORVANTO_TRY(list_command_inputs(session));
    ORVANTO_TRY(check_destination_texts(session));
    auto tunnels = ORVANTO_TRY(open_destination_tunnels(session, start_tunnel, report));
    auto arguments = build_ffmpeg_arguments(session, inputs, tunnels.ports);
    if (!arguments) {
        proxy_tunnel::abort_tunnels(tunnels.handles);
        return arguments;
    }
    return FfmpegCommand{platform::ProcessSpec{resolve_ffmpeg_path(), std::move(arguments->args)},
                         std::move(tunnels.handles), std::move(arguments->log_mask),
                         std::move(arguments->destinations)};
}

Result<std::vector<std::filesystem::path>> list_command_inputs(const StreamSession& session) {
    const VideoSource& source = session.video_source;
    if (path_holds_nul(source.path)) return make_error(std::string(NUL_IN_PATH_TEXT));
    if (!source.is_folder) return std::vector<std::filesystem::path>{source.path};
    auto files = list_video_files(source.path);
    if (!files) return make_error("Folder scan failed: " + files.error());
    if (files->empty()) return make_error("Folder has no video files");
    return std::move(files).value();
}

Result<void> check_destination_texts(const StreamSession& session) {
    // NB: a process argument ends at a NUL byte, which would cut the tee output there and drop every
    // later destination without a word; no escape gets one through.
    for (const auto& stream : session.streams) {
        if (destination_address(stream).find('\0') != std::string::npos) {
            return make_error(std::string(NUL_IN_DESTINATION_TEXT));
        }
    }
    return success();
}

Result<DestinationTunnels> open_destination_tunnels(const StreamSession& session, const TunnelStarter& start_tunnel,
                                                    const proxy_tunnel::TunnelReport& report) {
    DestinationTunnels tunnels;
    tunnels.ports.reserve(session.streams.size());
    for (const auto& stream : session.streams) {
        tunnels.ports.emplace_back();
        if (!stream.proxy) continue;
        auto parsed = url::parse(destination_address(stream));
        if (!parsed) {
            proxy_tunnel::abort_tunnels(tunnels.handles);
            return make_error("invalid rtmp url: " + parsed.error());
        }
        if (parsed->scheme != "rtmp") {
            const std::string line =
                "proxy skipped for scheme '" + parsed->scheme + "' \u2014 tunnel supports plaintext rtmp only";
            std::fputs((line + "\n").c_str(), stderr);
            if (report) report(line);
            continue;
        }
        // An empty host (rtmp:///app) names no server either.
        if (!parsed->host || parsed->host->empty()) {
            proxy_tunnel::abort_tunnels(tunnels.handles);
            return make_error("missing host in rtmp url");
        }
        auto tunnel = start_tunnel(*stream.proxy, *parsed->host, parsed->port.value_or(DEFAULT_RTMP_PORT), report);
        if (!tunnel) {
            proxy_tunnel::abort_tunnels(tunnels.handles);
            return tunnel;
        }
        tunnels.ports.back() = tunnel->local_port;
        tunnels.handles.push_back(std::move(*tunnel));
    }
    return tunnels;
}

Result<FfmpegArguments> build_ffmpeg_arguments(const StreamSession& session,
                                               const std::vector<std::filesystem::path>& inputs,
                                               const std::vector<std::optional<std::uint16_t>>& tunnel_ports) {
    const VideoSource& source = session.video_source;
    ORVANTO_TRY(check_destination_texts(session));

    std::vector<std::string> input_tokens;
    std::size_t input_count = 1;
    if (!source.is_folder) {
        if (source.loop_enabled) append(input_tokens, {"-stream_loop", "-1"});
        for (const auto& input : inputs) append(input_tokens, {"-re", "-i", path_text(input)});
    } else {
        std::vector<std::filesystem::path> played = inputs;
        if (source.loop_enabled) played.insert(played.end(), inputs.begin(), inputs.end());
        for (const auto& input : played) append(input_tokens, {"-i", path_text(input)});
        input_count = played.size();
    }

    std::optional<std::uint32_t> largest_bitrate;
    for (const auto& stream : session.streams) {
        if (stream.bitrate && (!largest_bitrate || *stream.bitrate > *largest_bitrate))
            largest_bitrate = stream.bitrate;
    }
    const std::uint32_t bitrate = largest_bitrate.value_or(DEFAULT_VIDEO_BITRATE_KBPS);

    std::string orientation = "auto";
    for (const auto& stream : session.streams) {
        if (stream.orientation) {
            orientation = *stream.orientation;
            break;
        }
    }
    const char* rotation = orientation == "portrait"    ? PORTRAIT_CHAIN
                           : orientation == "landscape" ? LANDSCAPE_CHAIN
                                                        : nullptr;

    std::vector<std::string> args = {"-hide_banner", "-loglevel", "warning", "-nostdin", "-progress", "pipe:1"};
    args.insert(args.end(), input_tokens.begin(), input_tokens.end());

    if (!source.is_folder) {
        if (rotation) append(args, {"-filter_complex", rotation});
    } else {
        std::string graph = concatenation_graph(input_count);
        if (rotation) graph += std::string(";[outv]") + rotation + "[vout]";
        append(args, {"-filter_complex", graph});
    }

    append_encoder(args, session.encoder, bitrate);

    append(args, {"-fps_mode",
                  "passthrough",
                  "-avoid_negative_ts",
                  "make_zero",
                  "-threads",
                  "0",
                  "-pix_fmt",
                  "yuv420p",
                  "-g",
                  "120",
                  "-keyint_min",
                  "120",
                  "-sc_threshold",
                  "0",
                  "-c:a",
                  "aac",
                  "-b:a",
                  "192k",
                  "-ar",
                  "44100",
                  "-ac",
                  "2"});

    if (!source.is_folder) {
        append(args, {"-map", "0:v:0", "-map", "0:a:0?"});
    } else if (rotation) {
        append(args, {"-map", "[vout]", "-map", "[outa]"});
    } else {
        append(args, {"-map", "[outv]", "-map", "[outa]"});
    }

    std::vector<TeeTarget> targets;
    LogMask mask;
    for (std::size_t index = 0; index < session.streams.size(); ++index) {
        const StreamConfig& stream = session.streams[index];
        std::string address = destination_address(stream);
        const bool key_as_playpath = key_needs_playpath(stream);
        TeeTarget target;
        if (key_as_playpath) {
            target.address = stream.rtmp_url + key_separator(stream.rtmp_url);
            target.playpath = stream.stream_key;
        } else {
            target.address = address;
        }
        add_masked_forms(mask, target, stream.stream_key);
        const std::optional<std::uint16_t> local_port =
            index < tunnel_ports.size() ? tunnel_ports[index] : std::nullopt;
        if (local_port) {
            auto parsed = url::parse(address);
            if (!parsed) return make_error("invalid rtmp url: " + parsed.error());
            const std::uint16_t target_port = parsed->port.value_or(DEFAULT_RTMP_PORT);
            const std::string direct_address = std::move(target.address);
            target.address = tunnel_address(*local_port, *parsed, stream, key_as_playpath);
            const std::string port_part = LOOPBACK_PREFIX + std::to_string(*local_port);
            const std::string_view loopback_path = std::string_view(target.address).substr(port_part.size());
            const TcUrl tc_url = direct_tc_url(direct_address, target_port, loopback_path);
            target.tc_url = tc_url.prefix + tc_url.application;
            add_masked_tc_url(mask, tc_url, loopback_path, target.playpath ? "" : stream.stream_key);
            if (target.playpath || target.address.ends_with(stream.stream_key)) {
                add_masked_forms(mask, target, stream.stream_key);
            } else if (!stream.stream_key.empty()) {
                // The parser's path holds the key in a form of its own: all of it is masked.
                mask.add(port_part, target.address.substr(port_part.size()));
            }
        }
        targets.push_back(std::move(target));
    }

    std::vector<TeeDestination> destinations;
    std::string tee;
    const auto entries = build_tee_entries(targets);
    for (std::size_t index = 0; index < entries.size(); ++index) {
        if (!tee.empty()) tee += "|";
        tee += escape_tee_token(entries[index], "|");
        destinations.push_back({session.streams[index].id, destination_name(session, index, mask), entries[index]});
    }
    append(args, {"-f", "tee", tee});

    return FfmpegArguments{std::move(args), std::move(mask), std::move(destinations)};
}

}  // namespace orvanto::streaming
