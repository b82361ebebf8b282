/*
 * Checks how a stream session becomes an ffmpeg command: the expected argument lists are assembled
 * from shared token groups (GLOBAL, encoder options, COMMON, maps, tee), so each case changes only
 * the section it tests. Most tests call arguments(), which lists the inputs and builds the
 * arguments with no tunnels, or build_ffmpeg_command with a FakeTunnels starter that records every
 * tunnel start and abort and can fail one chosen start. Other tests cover tee-token escaping, log
 * masking of keys, NUL and folder failures, and where the ffmpeg program is looked for. The
 * FfmpegCommandLive fixture runs the real ffmpeg against nginx with the RTMP module and is skipped
 * when those tools are missing; it checks the results through ffprobe and nginx's error log.
 */
#include "streaming/ffmpeg_command.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "proxy_tunnel/tunnel.h"
#include "support/nginx_rtmp.h"
#include "support/peer.h"
#include "support/proxy_servers.h"

namespace orvanto::streaming {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Leading options every expected command starts with; "-progress pipe:1" puts progress on standard
// output, where the live tests look for "progress=end".
const Args GLOBAL = {"-hide_banner", "-loglevel", "warning", "-nostdin", "-progress", "pipe:1"};
// Options expected right after the encoder options in every case, whatever the encoder, source or
// orientation.
const Args COMMON = {"-fps_mode",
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
                     "2"};
// Expected encoder tokens for "x264" and for any encoder text not matched exactly (see the cases
// at EncoderOptionsByEncoderText); the bitrates are the defaults used when no destination sets
// one, with bufsize at twice the rate.
const Args X264 = {"-c:v",     "libx264", "-preset",  "ultrafast", "-b:v",         "4500k",
                   "-maxrate", "4500k",   "-bufsize", "9000k",     "-x264-params", "nal-hrd=cbr"};
// Maps for a single-file input, with or without an orientation filter; the "?" on the audio map
// lets ffmpeg accept a file without audio.
const Args FILE_MAPS = {"-map", "0:v:0", "-map", "0:a:0?"};
// Portrait chain: rotate with transpose=1, fit inside 1080x1920 keeping the aspect ratio, pad
// centred, square pixels. For a file it is the whole -filter_complex; for a folder it goes between
// [outv] and [vout] after the concat graph.
const std::string PORTRAIT =
    "transpose=1,scale=1080:1920:force_original_aspect_ratio=decrease,pad=1080:1920:(ow-iw)/2:(oh-ih)/2,setsar=1";
// Same fit-and-pad chain at 1920x1080, without the rotation.
const std::string LANDSCAPE =
    "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,setsar=1";
// Option block of a plain tee entry; onfail=ignore is the tee muxer option that keeps the other
// entries running when one fails, as OneRefusingServerLeavesTheOtherStreaming relies on.
const std::string TEE = "[f=flv:onfail=ignore]";

// Concatenates argument groups in order, so an expectation reads section by section.
Args joined(std::initializer_list<Args> parts) {
    Args all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Folder graph: one [i:v][i:a] pair per input, concat, then realtime pacing. For inputs = 2 it is
// "[0:v][0:a][1:v][1:a]concat=n=2:v=1:a=1[catv][cata];[catv]realtime[outv];[cata]arealtime[outa]".
std::string concat_graph(int inputs) {
    std::string graph;
    for (int i = 0; i < inputs; ++i) graph += "[" + std::to_string(i) + ":v][" + std::to_string(i) + ":a]";
    return graph + "concat=n=" + std::to_string(inputs) +
           ":v=1:a=1[catv][cata];[catv]realtime[outv];[cata]arealtime[outa]";
}

// Minimal destination; with the default key its tee entry ends in "/key", which most expectations
// below rely on.
StreamConfig destination(std::string rtmp_url, std::string key = "key") {
    StreamConfig stream;
    stream.id = "d";
    stream.platform = "custom";
    stream.rtmp_url = std::move(rtmp_url);
    stream.stream_key = std::move(key);
    return stream;
}

// Fixed socks5 settings; the tunnel calls are compared against a fresh copy with ==.
ProxyConfig proxy() {
    ProxyConfig config;
    config.kind = "socks5";
    config.host = "127.0.0.1";
    config.port = 1080;
    config.username = "user";
    config.password = "secret";
    return config;
}

// A destination with a proxy set, so a plain rtmp URL makes build_ffmpeg_command start a tunnel
// for it.
StreamConfig proxied(std::string rtmp_url, std::string key = "key") {
    auto stream = destination(std::move(rtmp_url), std::move(key));
    stream.proxy = proxy();
    return stream;
}

// Names the loop flag of the video source so call sites do not pass a bare bool.
enum class Loop { Off, On };

// video_source is filled positionally as path, is_folder = false, loop. The file need not exist:
// the single-file cases below build arguments for paths that are never created.
StreamSession file_session(std::string path, Loop loop = Loop::Off) {
    StreamSession session;
    session.id = "s";
    session.name = "test";
    session.video_source = {std::move(path), false, loop == Loop::On};
    session.streams = {destination("rtmp://127.0.0.1/live")};
    return session;
}

// Same as a file session but with is_folder set, so the folder is scanned for video files.
StreamSession folder_session(const fs::path& folder, Loop loop = Loop::Off) {
    auto session = file_session(folder.string(), loop);
    session.video_source.is_folder = true;
    return session;
}

// Writes one byte so the file exists; only the live tests read real media.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// Stands in for the proxy tunnel: records every start and every abort.
class FakeTunnels {
public:
    // Stands in for a running tunnel: abort() only sets a flag, so a test can tell which tunnels a
    // failed build stopped.
    struct Task : proxy_tunnel::TaskHandle {
        bool aborted = false;
        void abort() override { aborted = true; }
    };
    // Everything one start request received, plus the task handed back for it.
    struct Call {
        ProxyConfig proxy;
        std::string host;
        std::uint16_t port;
        std::shared_ptr<Task> task;
    };

    std::vector<Call> calls;
    // Zero-based index into calls; SIZE_MAX leaves every start succeeding.
    std::size_t fail_at = SIZE_MAX;  // index of the call that fails
    // Returned unchanged as the build's error when a start fails, as the last
    // FailedProxiedDestinationAbortsEarlierTunnels case expects.
    std::string failure = "listener bind failed: Address already in use (os error 98)";

    // The lambda captures this, so the FakeTunnels must outlive every call made through it. The
    // report callback is ignored.
    TunnelStarter starter() {
        return [this](const ProxyConfig& config, const std::string& host, std::uint16_t port,
                      proxy_tunnel::TunnelReport) -> Result<proxy_tunnel::TunnelHandle> {
            auto task = std::make_shared<Task>();
            // The call is recorded before the failure check, so a failing start still counts in
            // calls (two calls when fail_at is 1).
            calls.push_back({config, host, port, task});
            if (calls.size() - 1 == fail_at) return make_error(failure);
            // Local ports are 40000 plus the call count: the first tunnel gets 40001, the second
            // 40002 and so on, which the tunnel expectations rely on.
            return proxy_tunnel::TunnelHandle{task, static_cast<std::uint16_t>(40000 + calls.size())};
        };
    }
};

// For sessions with no proxied destination; the test using it expects command->tunnels to be
// empty, so no start is expected.
Result<FfmpegCommand> build(const StreamSession& session) {
    FakeTunnels unused;
    return build_ffmpeg_command(session, unused.starter());
}

// The argument list alone, for destinations that go through no tunnel.
Result<FfmpegArguments> arguments(const StreamSession& session) {
    // Folder scanning happens here; its error is passed through unchanged. No tunnel ports are
    // given to build_ffmpeg_arguments.
    auto inputs = list_command_inputs(session);
    if (!inputs) return inputs;
    return build_ffmpeg_arguments(session, *inputs);
}

// Looping a folder lists its videos twice in sorted order (a, b, a, b); notes.txt is left out and
// b.mkv counts as a video. nvenc and portrait are checked in the same command.
TEST(FfmpegCommand, FolderExampleTokenForToken) {
    test::TempDir dir;
    const auto a = dir.path() / "a.mp4";
    const auto b = dir.path() / "b.mkv";
    touch(a);
    touch(b);
    touch(dir.path() / "notes.txt");
    auto session = folder_session(dir.path(), Loop::On);
    session.encoder = "nvenc";
    session.streams = {destination("rtmp://127.0.0.1:1935/live", "abc")};
    session.streams[0].orientation = "portrait";

    auto command = build(session);
    ASSERT_TRUE(command.ok()) << command.error();
    // Folder inputs carry no "-re": the concatenation is paced after the concat filter.
    const Args expected = joined({
        GLOBAL,
        {"-i", a.string(), "-i", b.string(), "-i", a.string(), "-i", b.string()},
        {"-filter_complex", concat_graph(4) + ";[outv]" + PORTRAIT + "[vout]"},
        {"-c:v", "h264_nvenc", "-preset", "p4", "-tune", "ll", "-rc", "cbr", "-b:v", "4500k", "-maxrate", "4500k",
         "-bufsize", "9000k"},
        COMMON,
        {"-map", "[vout]", "-map", "[outa]"},
        {"-f", "tee", TEE + "rtmp://127.0.0.1:1935/live/abc"},
    });
    EXPECT_EQ(command->process.args, expected);
    // The count guards the whole list: 6 global + 8 input + 2 filter + 14 nvenc + 22 common + 4
    // map + 3 tee tokens = 59.
    EXPECT_EQ(command->process.args.size(), 59u);
    // With no argument, the path resolves as in the ResolveFfmpegPath cases.
    EXPECT_EQ(command->process.program, resolve_ffmpeg_path());
    // No destination has a proxy, so no tunnel is expected.
    EXPECT_TRUE(command->tunnels.empty());
}

// Only the exact lowercase "portrait" or "landscape" adds a filter; "Portrait" and "auto" add
// none. The first destination whose orientation is set decides, even when it is set to an empty
// string.
TEST(FfmpegCommand, InputsFilterAndMapsBySourceAndOrientation) {
    test::TempDir dir;
    const auto f1 = dir.path() / "1.mp4", f2 = dir.path() / "2.mp4", f3 = dir.path() / "3.mp4";
    for (const auto& f : {f1, f2, f3}) touch(f);
    // The space stays inside one argument; there is no shell quoting.
    const std::string file = "/videos/my clip.mp4";
    using Orientations = std::vector<std::optional<std::string>>;

    struct Case {
        const char* name;
        bool folder;
        Loop loop;
        Orientations orientations;
        Args inputs_and_filter;
        Args maps;
    };
    const Case cases[] = {
        {"file", false, Loop::Off, {{}}, {"-re", "-i", file}, FILE_MAPS},
        {"file looped", false, Loop::On, {{}}, {"-stream_loop", "-1", "-re", "-i", file}, FILE_MAPS},
        {"file portrait", false, Loop::Off, {"portrait"}, {"-re", "-i", file, "-filter_complex", PORTRAIT}, FILE_MAPS},
        {"file landscape",
         false,
         Loop::Off,
         {"landscape"},
         {"-re", "-i", file, "-filter_complex", LANDSCAPE},
         FILE_MAPS},
        {"file Portrait", false, Loop::Off, {"Portrait"}, {"-re", "-i", file}, FILE_MAPS},
        {"file auto", false, Loop::Off, {"auto"}, {"-re", "-i", file}, FILE_MAPS},
        {"empty orientation wins", false, Loop::Off, {"", "portrait"}, {"-re", "-i", file}, FILE_MAPS},
        {"first set orientation wins",
         false,
         Loop::Off,
         {std::nullopt, "landscape", "portrait"},
         {"-re", "-i", file, "-filter_complex", LANDSCAPE},
         FILE_MAPS},
        {"folder looped",
         true,
         Loop::On,
         {{}},
         {"-i", f1.string(), "-i", f2.string(), "-i", f3.string(), "-i", f1.string(), "-i", f2.string(), "-i",
          f3.string(), "-filter_complex", concat_graph(6)},
         {"-map", "[outv]", "-map", "[outa]"}},
        {"folder landscape",
         true,
         Loop::Off,
         {"landscape"},
         {"-i", f1.string(), "-i", f2.string(), "-i", f3.string(), "-filter_complex",
          concat_graph(3) + ";[outv]" + LANDSCAPE + "[vout]"},
         {"-map", "[vout]", "-map", "[outa]"}},
        {"folder Portrait",
         true,
         Loop::Off,
         {"Portrait"},
         {"-i", f1.string(), "-i", f2.string(), "-i", f3.string(), "-filter_complex", concat_graph(3)},
         {"-map", "[outv]", "-map", "[outa]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = c.folder ? folder_session(dir.path(), c.loop) : file_session(file, c.loop);
        // One destination per listed orientation; the session's default destination is dropped
        // first.
        session.streams.clear();
        std::string tee;
        for (const auto& orientation : c.orientations) {
            session.streams.push_back(destination("rtmp://h/live"));
            session.streams.back().orientation = orientation;
            // Every entry has the same address here, so the tee argument is that entry repeated
            // and joined with "|".
            tee += (tee.empty() ? "" : "|") + TEE + "rtmp://h/live/key";
        }
        auto command = arguments(session);
        ASSERT_TRUE(command.ok()) << command.error();
        // No encoder is set on these sessions, so the x264 tokens are expected.
        EXPECT_EQ(command->args, joined({GLOBAL, c.inputs_and_filter, X264, COMMON, c.maps, {"-f", "tee", tee}}));
    }
}

// Encoder text is matched exactly: "NVENC", an empty string and "x265" all fall back to x264.
TEST(FfmpegCommand, EncoderOptionsByEncoderText) {
    const Args nvenc = {"-c:v", "h264_nvenc", "-preset", "p4",       "-tune", "ll",       "-rc",
                        "cbr",  "-b:v",       "4500k",   "-maxrate", "4500k", "-bufsize", "9000k"};
    const Args qsv = {"-c:v",  "h264_qsv", "-preset", "veryfast", "-b:v",
                      "4500k", "-maxrate", "4500k",   "-bufsize", "9000k"};
    const Args amf = {"-c:v", "h264_amf", "-quality", "speed", "-rc",      "cbr",
                      "-b:v", "4500k",    "-maxrate", "4500k", "-bufsize", "9000k"};
    const std::pair<std::string, Args> cases[] = {
        {"nvenc", nvenc}, {"qsv", qsv}, {"amf", amf}, {"x264", X264}, {"NVENC", X264}, {"", X264}, {"x265", X264},
    };
    for (const auto& [encoder, tokens] : cases) {
        SCOPED_TRACE(encoder);
        auto session = file_session("/v.mp4");
        session.encoder = encoder;
        auto command = arguments(session);
        ASSERT_TRUE(command.ok()) << command.error();
        EXPECT_EQ(command->args, joined({GLOBAL,
                                         {"-re", "-i", "/v.mp4"},
                                         tokens,
                                         COMMON,
                                         FILE_MAPS,
                                         {"-f", "tee", TEE + "rtmp://127.0.0.1/live/key"}}));
    }
}

// -b:v and -maxrate take the largest bitrate any destination sets, in kbit/s, and -bufsize takes
// twice that. With none set, 4500k and 9000k are used. A set 0 is kept as 0k. 4294967295 doubles
// to 8589934590, so the doubling does not wrap at 32 bits.
TEST(FfmpegCommand, BitrateIsTheLargestSetOne) {
    using Bitrates = std::vector<std::optional<std::uint32_t>>;
    struct Case {
        Bitrates bitrates;
        std::string r1, r2;
    };
    const Case cases[] = {
        {{2500, std::nullopt, 6000}, "6000k", "12000k"},
        {{std::nullopt}, "4500k", "9000k"},
        {{std::nullopt, std::nullopt}, "4500k", "9000k"},
        {{0}, "0k", "0k"},
        {{std::nullopt, 0}, "0k", "0k"},
        {{4294967295u, 1}, "4294967295k", "8589934590k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.r1);
        auto session = file_session("/v.mp4");
        session.streams.clear();
        for (auto bitrate : c.bitrates) {
            session.streams.push_back(destination("rtmp://h/live"));
            session.streams.back().bitrate = bitrate;
        }
        auto command = arguments(session);
        ASSERT_TRUE(command.ok()) << command.error();
        const auto& args = command->args;
        // Encoder tokens start at index 9: the 6 global tokens plus "-re", "-i" and the path.
        const Args encoder(args.begin() + 9, args.begin() + 9 + X264.size());
        EXPECT_EQ(encoder, (Args{"-c:v", "libx264", "-preset", "ultrafast", "-b:v", c.r1, "-maxrate", c.r1, "-bufsize",
                                 c.r2, "-x264-params", "nal-hrd=cbr"}));
    }
}

// URL and key are joined with a single "/". An empty key leaves the URL alone. Tee specials in the
// address ("|", backslash, quote, whitespace) take a backslash; "[", "]" and ":" do not. For an
// rtmp or rtmps URL (scheme in any case), a key with a space goes into rtmp_playpath and the
// address ends in "/". That value is escaped twice: once for the option (space, ":" and "]" take a
// backslash) and once more for the tee list, where that backslash is doubled. So " k " becomes
// three backslashes, space, k, three backslashes, space.
TEST(FfmpegCommand, DestinationAddressesJoinUrlAndKey) {
    struct Case {
        std::string url, key, entry;
    };
    const Case cases[] = {
        {"rtmp://h/app", "key", TEE + "rtmp://h/app/key"},
        {"rtmp://h/app/", "key", TEE + "rtmp://h/app/key"},
        {"rtmp://h/app", "", TEE + "rtmp://h/app"},
        {"", "key", TEE + "/key"},
        {"rtmp://h/a[b]:c", "k[x]:", TEE + "rtmp://h/a[b]:c/k[x]:"},
        {"rtmp://h/a|b", "k|\\'", TEE + "rtmp://h/a\\|b/k\\|\\\\\\'"},
        {"rtmp://h/app", "tab\t", TEE + "rtmp://h/app/tab\\\t"},
        // ffmpeg's RTMP handler would cut the address at the space: the key goes as the stream name.
        {"rtmp://h/app", " k ", "[f=flv:onfail=ignore:rtmp_playpath=\\\\\\ k\\\\\\ ]rtmp://h/app/"},
        {"rtmp://h/app/", "a b:c]", "[f=flv:onfail=ignore:rtmp_playpath=a\\\\\\ b\\\\:c\\\\]]rtmp://h/app/"},
        {"not a url at all", "k", TEE + "not\\ a\\ url\\ at\\ all/k"},
        {"RTMPS://h/app", "a b", "[f=flv:onfail=ignore:rtmp_playpath=a\\\\\\ b]RTMPS://h/app/"},
        {"srt://h:9000", "a b", TEE + "srt://h:9000/a\\ b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " + " + c.key);
        auto session = file_session("/v.mp4");
        session.streams = {destination(c.url, c.key)};
        auto command = arguments(session);
        ASSERT_TRUE(command.ok()) << command.error();
        EXPECT_EQ(command->args.back(), c.entry);
    }
}

// Entries stay in destination order; the "|" inside the second key is escaped so it cannot split
// the list.
TEST(FfmpegCommand, TeeJoinsEveryDestinationInOrder) {
    auto session = file_session("/v.mp4");
    session.streams = {destination("rtmp://a/live", "1"), destination("rtmps://b/app/", "2|3"),
                       destination("rtmp://c/x", "")};
    auto command = arguments(session);
    ASSERT_TRUE(command.ok()) << command.error();
    const Args tail(command->args.end() - 3, command->args.end());
    EXPECT_EQ(tail, (Args{"-f", "tee", TEE + "rtmp://a/live/1|" + TEE + "rtmps://b/app/2\\|3|" + TEE + "rtmp://c/x"}));
    // With no destinations there are no tee entries at all.
    EXPECT_TRUE(build_tee_outputs({}).empty());
}

// Backslash, quote and whitespace are escaped wherever they appear, including at both ends. Of the
// other characters, only those passed in specials are escaped, so ":[]=" passes through when the
// specials are "|".
TEST(FfmpegCommand, TeeEscapingFollowsFfmpegTokenRules) {
    struct Case {
        std::string text, specials, escaped;
    };
    const Case cases[] = {
        {"plain:[]=", "|", "plain:[]="},
        {"a|b", "|", "a\\|b"},
        {"back\\slash", "|", "back\\\\slash"},
        {"it's", "|", "it\\'s"},
        {" both ends\t", "|", "\\ both\\ ends\\\t"},
        {"line\r\n", "|", "line\\\r\\\n"},
        {"k:v]", ":]", "k\\:v\\]"},
        {"", "|", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_tee_token(c.text, c.specials), c.escaped) << c.text;
}

TEST(FfmpegCommand, ProxiedRtmpDestinationsPointAtTheirTunnels) {
    struct Case {
        std::string url, key;
        std::string target_host;
        std::uint16_t target_port;
        std::string path_and_query;  // after "rtmp://127.0.0.1:" + local port
        std::string tc_url;          // what a direct connection would send the ingest
    };
    const Case cases[] = {
        {"rtmp://ingest.example.com/live", "key?a=1", "ingest.example.com", 1935, "/live/key?a=1",
         "rtmp://ingest.example.com:1935/live"},
        {"rtmp://ingest.example.com:1935/live", "k", "ingest.example.com", 1935, "/live/k",
         "rtmp://ingest.example.com:1935/live"},
        {"RTMP://Ingest.Example.com:2000/app", "k", "Ingest.Example.com", 2000, "/app/k",
         "rtmp://Ingest.Example.com:2000/app"},
        {"rtmp://host", "", "host", 1935, "", "rtmp://host:1935/"},
        {"rtmp://host/live?", "", "host", 1935, "/live?", "rtmp://host:1935/live?"},
        {"rtmp://user:pw@host/app#fragment", "", "host", 1935, "/app", "rtmp://host:1935/app"},
        {"rtmp://[::1]:1940/app", "k", "[::1]", 1940, "/app/k", "rtmp://[::1]:1940/app"},
        // The key goes as typed; only the server's part is the parser's.
        {"rtmp://10.0.0.1/live stream", "k\xC3\xA9", "10.0.0.1", 1935, "/live%20stream/k\xC3\xA9",
         "rtmp://10.0.0.1:1935/live%20stream"},
        {"rtmp://h/live", "k#x^{}", "h", 1935, "/live/k#x^{}", "rtmp://h:1935/live"},
        {"rtmp://h/live?a=1", "k", "h", 1935, "/live?a=1/k", "rtmp://h:1935/live?a=1"},
        // ffmpeg's application: up to the second "/" when a third follows, not past a ":" before it.
        {"rtmp://h/app/instance", "k", "h", 1935, "/app/instance/k", "rtmp://h:1935/app/instance"},
        {"rtmp://h/app/mp4:clip", "k", "h", 1935, "/app/mp4:clip/k", "rtmp://h:1935/app"},
        {"rtmp://h/ondemand/x/y", "k", "h", 1935, "/ondemand/x/y/k", "rtmp://h:1935/ondemand"},
        {"rtmp://h/app?slist=a&b=1", "", "h", 1935, "/app?slist=a&b=1", "rtmp://h:1935/app"},
    };
    // The tcUrl as an option value inside the tee argument: ":" and "]" escaped for the entry's
    // options, and that backslash again for the list of entries.
    auto option_value = [](const std::string& text) {
        std::string value;
        for (char c : text) value += c == ':' || c == ']' ? std::string("\\\\") + c : std::string(1, c);
        return value;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto session = file_session("/v.mp4");
        // The plain first destination starts no tunnel, so the proxied one makes the only call and
        // gets port 40001.
        session.streams = {destination("rtmp://plain/live"), proxied(c.url, c.key)};
        FakeTunnels tunnels;
        auto command = build_ffmpeg_command(session, tunnels.starter());
        ASSERT_TRUE(command.ok()) << command.error();
        ASSERT_EQ(tunnels.calls.size(), 1u);
        EXPECT_EQ(tunnels.calls[0].proxy, proxy());
        EXPECT_EQ(tunnels.calls[0].host, c.target_host);
        EXPECT_EQ(tunnels.calls[0].port, c.target_port);
        ASSERT_EQ(command->tunnels.size(), 1u);
        EXPECT_EQ(command->tunnels[0].local_port, 40001);
        EXPECT_EQ(command->process.args.back(),
                  TEE + "rtmp://plain/live/key|[f=flv:onfail=ignore:rtmp_tcurl=" + option_value(c.tc_url) +
                      "]rtmp://127.0.0.1:40001" + c.path_and_query);
        // A successful build leaves its tunnel running; the caller owns it through
        // command->tunnels.
        EXPECT_FALSE(tunnels.calls[0].task->aborted);
    }
}

// The argument list takes the ports of tunnels opened before it; it opens none itself.
TEST(FfmpegCommand, ArgumentsPointAtTheTunnelsPortsGiven) {
    auto session = file_session("/v.mp4");
    session.streams = {destination("rtmp://plain/live"), proxied("rtmp://ingest/app", "k")};
    // The third argument holds one optional local port per destination, in order: nullopt for the
    // direct one, 41000 for the proxied one.
    auto built = build_ffmpeg_arguments(session, {"/v.mp4"}, {std::nullopt, 41000});
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ(built->args.back(), TEE +
                                      "rtmp://plain/live/key|[f=flv:onfail=ignore:rtmp_tcurl=rtmp\\\\://"
                                      "ingest\\\\:1935/app]rtmp://127.0.0.1:41000/app/k");

    // The URL is still parsed when the port is handed in: 99999 does not fit a port number and is
    // refused.
    session.streams[1].rtmp_url = "rtmp://host:99999/x";
    auto refused = build_ffmpeg_arguments(session, {"/v.mp4"}, {std::nullopt, 41000});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "invalid rtmp url: invalid port number");
}

// Proxying is skipped for any scheme but plaintext rtmp (matched case-insensitively; the message
// shows the scheme lowercased). The address goes straight into the tee, and the build reports one
// line both on standard error and to the reporter passed as the third argument.
TEST(FfmpegCommand, ProxiedNonRtmpDestinationIsSentDirectlyWithOneLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"rtmps://live.example.com:443/app", "rtmps"},
        {"SRT://host:9000", "srt"},
    };
    for (const auto& [url, scheme] : cases) {
        SCOPED_TRACE(url);
        auto session = file_session("/v.mp4");
        session.streams = {proxied(url, "k")};
        FakeTunnels tunnels;
        std::vector<std::string> reported;
        // Standard error is captured so the test can require exactly that one line on it.
        testing::internal::CaptureStderr();
        auto command = build_ffmpeg_command(session, tunnels.starter(),
                                            [&](const std::string& line) { reported.push_back(line); });
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(command.ok()) << command.error();
        const std::string line =
            "proxy skipped for scheme '" + scheme + "' \xE2\x80\x94 tunnel supports plaintext rtmp only";
        EXPECT_EQ(err, line + "\n");
        EXPECT_EQ(reported, std::vector<std::string>{line});
        EXPECT_TRUE(tunnels.calls.empty());
        EXPECT_TRUE(command->tunnels.empty());
        EXPECT_EQ(command->process.args.back(), TEE + url + "/k");
    }
}

// The first proxied destination's tunnel is already running when a later one fails, and the failed
// build must abort it. URL errors for the later destination come before its start request, so only
// one call is made. A failing start makes two calls. The rtmps case shows the URL is checked even
// though no tunnel would be opened for it.
TEST(FfmpegCommand, FailedProxiedDestinationAbortsEarlierTunnels) {
    struct Case {
        std::string second_url;
        bool tunnel_fails;
        std::string error;
    };
    const Case cases[] = {
        {"rtmp://host:99999/x", false, "invalid rtmp url: invalid port number"},
        {"rtmps://host:99999/x", false, "invalid rtmp url: invalid port number"},
        {"live.example.com/app", false, "invalid rtmp url: relative URL without a base"},
        {"rtmp://ho^st/app", false, "invalid rtmp url: invalid domain character"},
        {"rtmp://[::1/app", false, "invalid rtmp url: invalid IPv6 address"},
        {"rtmp:/live", false, "missing host in rtmp url"},
        {"rtmp:///live", false, "missing host in rtmp url"},
        {"rtmp:live", false, "missing host in rtmp url"},
        {"rtmp://host/app", true, "listener bind failed: Address already in use (os error 98)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second_url);
        auto session = file_session("/v.mp4");
        session.streams = {proxied("rtmp://first/live"), destination("rtmp://plain/live"), proxied(c.second_url)};
        FakeTunnels tunnels;
        // The plain destination starts nothing, so index 1 is the start request for the third
        // destination.
        if (c.tunnel_fails) tunnels.fail_at = 1;
        auto command = build_ffmpeg_command(session, tunnels.starter());
        ASSERT_FALSE(command.ok());
        EXPECT_EQ(command.error(), c.error);
        ASSERT_EQ(tunnels.calls.size(), c.tunnel_fails ? 2u : 1u);
        EXPECT_TRUE(tunnels.calls[0].task->aborted);
    }
}

// Keys are masked where they stand in a destination address as ffmpeg prints it: at the end of
// the address handed to ffmpeg (raw, or the tunnel's loopback address for a proxied one), in its
// tee-escaped form (as in the whole tee argument), and as the stream name option of a key with a
// space. The same letters anywhere else are ffmpeg's own text. A proxied entry's tcUrl holds the
// key only where ffmpeg reads its application from the key (no application in the address, or a
// key holding "/"); its application is masked there.
TEST(FfmpegCommand, LogMaskCoversTheAddressesAsFfmpegPrintsThem) {
    auto session = file_session("/v.mp4");
    session.streams = {destination("rtmp://h/live", "n"),          destination("rtmp://h/live/", "live"),
                       proxied("rtmp://ingest/app", "t|k"),        destination("rtmp://h/app", "a b"),
                       proxied("rtmps://secure/app", "rtmps-key"), proxied("rtmp://bare", "hidden"),
                       proxied("rtmp://ingest/live", "x/y")};
    FakeTunnels tunnels;
    testing::internal::CaptureStderr();
    auto command = build_ffmpeg_command(session, tunnels.starter());
    (void)testing::internal::GetCapturedStderr();
    ASSERT_TRUE(command.ok()) << command.error();
    struct Case {
        std::string line, stored;
    };
    const Case cases[] = {
        {"[mov,mp4,m4a,3gp,3g2,mj2 @ 0x1] moov atom not found", "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x1] moov atom not found"},
        {"live stream n: test", "live stream n: test"},
        {"[tee @ 0x1] Slave '[f=flv:onfail=ignore]rtmp://h/live/n': error opening: Connection refused",
         "[tee @ 0x1] Slave '[f=flv:onfail=ignore]rtmp://h/live/***': error opening: Connection refused"},
        {"rtmp://h/live/live: Input/output error", "rtmp://h/live/***: Input/output error"},
        {"Slave '[f=flv:onfail=ignore]rtmp://127.0.0.1:40001/app/t|k': Broken pipe",
         "Slave '[f=flv:onfail=ignore]rtmp://127.0.0.1:40001/app/***': Broken pipe"},
        {"[f=flv:onfail=ignore]rtmp://h/live/n|[f=flv:onfail=ignore]rtmp://127.0.0.1:40001/app/t\\|k: Invalid argument",
         "[f=flv:onfail=ignore]rtmp://h/live/***|[f=flv:onfail=ignore]rtmp://127.0.0.1:40001/app/***: Invalid "
         "argument"},
        {"rtmp://ingest/app/t|k", "rtmp://ingest/app/***"},
        {"Slave '[f=flv:onfail=ignore:rtmp_playpath=a\\ b]rtmp://h/app/': error",
         "Slave '[f=flv:onfail=ignore:rtmp_playpath=***]rtmp://h/app/': error"},
        {"Slave '[f=flv:onfail=ignore:rtmp_tcurl=rtmp\\://bare\\:1935/hidden]rtmp://127.0.0.1:40002/hidden': error",
         "Slave '[f=flv:onfail=ignore:rtmp_tcurl=rtmp\\://bare\\:1935/***]rtmp://127.0.0.1:40002/***': error"},
        {"Slave '[f=flv:onfail=ignore:rtmp_tcurl=rtmp\\://ingest\\:1935/app]rtmp://127.0.0.1:40001/app/t|k': error",
         "Slave '[f=flv:onfail=ignore:rtmp_tcurl=rtmp\\://ingest\\:1935/app]rtmp://127.0.0.1:40001/app/***': error"},
        {command->process.args.back(),
         "[f=flv:onfail=ignore]rtmp://h/live/***|[f=flv:onfail=ignore]rtmp://h/live/***|"
         "[f=flv:onfail=ignore:rtmp_tcurl=rtmp\\\\://ingest\\\\:1935/app]rtmp://127.0.0.1:40001/app/***|"
         "[f=flv:onfail=ignore:rtmp_playpath=***]rtmp://h/app/|[f=flv:onfail=ignore]rtmps://secure/app/***|"
         "[f=flv:onfail=ignore:rtmp_tcurl=rtmp\\\\://bare\\\\:1935/***]rtmp://127.0.0.1:40002/***|"
         "[f=flv:onfail=ignore:rtmp_tcurl=rtmp\\\\://ingest\\\\:1935/***]rtmp://127.0.0.1:40003/live/***"},
    };
    for (const auto& c : cases) EXPECT_EQ(command->log_mask.apply(c.line), c.stored) << c.line;
}

// The NUL sits in the second destination, yet the first destination's tunnel is never started, so
// every destination is checked before any tunnel opens.
TEST(FfmpegCommand, NulInADestinationFailsBeforeAnyTunnel) {
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {"rtmp://h/live", "k\0ey"s},
        {"rtmp://h/li\0ve"s, "key"},
    };
    for (const auto& [url, key] : cases) {
        auto session = file_session("/v.mp4");
        session.streams = {proxied("rtmp://first/live"), destination(url, key), destination("rtmp://last/live")};
        FakeTunnels tunnels;
        auto command = build_ffmpeg_command(session, tunnels.starter());
        ASSERT_FALSE(command.ok());
        EXPECT_EQ(command.error(), NUL_IN_DESTINATION_TEXT);
        EXPECT_TRUE(tunnels.calls.empty());
    }
}

TEST(FfmpegCommand, NulInTheVideoPathFailsBeforeAnyTunnel) {
    test::TempDir folder;
    touch(folder.path() / "a.mp4");
    // The explicit length keeps the NUL and the bytes after it; built from the literal alone, the
    // string would end at the NUL.
    const std::string nul_and_more("\0junk", 5);
    for (auto session : {file_session((folder.path() / "a.mp4").string() + nul_and_more),
                         folder_session(folder.path().string() + nul_and_more)}) {
        session.streams = {proxied("rtmp://first/live")};
        FakeTunnels tunnels;
        auto command = build_ffmpeg_command(session, tunnels.starter());
        ASSERT_FALSE(command.ok());
        EXPECT_EQ(command.error(), NUL_IN_PATH_TEXT);
        EXPECT_TRUE(tunnels.calls.empty());
    }
}

// An empty folder, and a folder whose only ".mp4" entry is a directory, both give the same error;
// a missing folder reports the scan's system error. In each case no tunnel is started.
TEST(FfmpegCommand, FolderFailuresStartNoTunnel) {
    test::TempDir empty;
    test::TempDir text_only;
    touch(text_only.path() / "notes.txt");
    fs::create_directory(text_only.path() / "sub.mp4");
    const std::pair<fs::path, std::string> cases[] = {
        {empty.path(), "Folder has no video files"},
        {text_only.path(), "Folder has no video files"},
        {empty.path() / "absent", "Folder scan failed: No such file or directory (os error 2)"},
    };
    for (const auto& [folder, error] : cases) {
        SCOPED_TRACE(folder.string());
        auto session = folder_session(folder, Loop::On);
        session.streams = {proxied("rtmp://host/live")};
        FakeTunnels tunnels;
        auto command = build_ffmpeg_command(session, tunnels.starter());
        ASSERT_FALSE(command.ok());
        EXPECT_EQ(command.error(), error);
        EXPECT_TRUE(tunnels.calls.empty());
    }
}

// Path bytes reach ffmpeg unchanged. The file path sits at index 8 (6 global tokens, "-re", "-i"),
// the scanned folder input at index 7 because folder inputs carry no "-re".
TEST(FfmpegCommand, PathThatIsNotUtf8ReachesFfmpegAsItsBytes) {
    auto file =
        arguments(file_session("/videos/\xFF"
                               "clip.mp4"));
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_EQ(file->args[8],
              "/videos/\xFF"
              "clip.mp4");

    test::TempDir folder;
    const fs::path latin1 = folder.path() / "caf\xE9.mp4";
    touch(latin1);
    auto scanned = arguments(folder_session(folder.path()));
    ASSERT_TRUE(scanned.ok()) << scanned.error();
    // Compared with native() so the bytes from the directory scan must match those of the created
    // file.
    EXPECT_EQ(scanned->args[7], latin1.native());
}

// Given a folder, an "ffmpeg" entry there is used whether it is a file or a directory. A dangling
// symlink counts as absent. Otherwise, or with no folder, the bare name is returned.
TEST(ResolveFfmpegPath, SideCarBesideTheExecutableElseBareName) {
    test::TempDir with_file, with_folder, with_dangling_link, without;
    touch(with_file.path() / "ffmpeg");
    fs::create_directory(with_folder.path() / "ffmpeg");
    fs::create_symlink(with_dangling_link.path() / "gone", with_dangling_link.path() / "ffmpeg");
    const std::pair<std::optional<fs::path>, fs::path> cases[] = {
        {with_file.path(), with_file.path() / "ffmpeg"},
        {with_folder.path(), with_folder.path() / "ffmpeg"},
        {with_dangling_link.path(), "ffmpeg"},
        {without.path(), "ffmpeg"},
        {std::nullopt, "ffmpeg"},
    };
    for (const auto& [folder, expected] : cases) {
        SCOPED_TRACE(folder ? folder->string() : "no folder");
        EXPECT_EQ(resolve_ffmpeg_path(folder), expected);
    }
}

// One blocking connect attempt to a loopback port; true only when it succeeds.
bool accepts_connections(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::error_code error;
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, error);
    return !error;
}

// Uses the real tunnel starter. The first destination's listener opens (one port is recorded),
// then "rtmp:/no-host" fails the build. The loop polls every 20 ms for up to two seconds, so the
// listener may close shortly after the build returns rather than at once.
TEST(FfmpegCommand, RealTunnelOfAFailedBuildStopsListening) {
    std::vector<std::uint16_t> ports;
    TunnelStarter recording = [&](const ProxyConfig& config, const std::string& host, std::uint16_t port,
                                  proxy_tunnel::TunnelReport report) {
        auto tunnel = proxy_tunnel::start_tunnel(config, host, port, std::move(report));
        if (tunnel) ports.push_back(tunnel->local_port);
        return tunnel;
    };
    auto session = file_session("/v.mp4");
    session.streams = {proxied("rtmp://127.0.0.1:1/live"), proxied("rtmp:/no-host")};
    // An http proxy on a free loopback port: the test expects the tunnel's own listener to open
    // even though no proxy answers there.
    session.streams[0].proxy->kind = "http";
    session.streams[0].proxy->port = test::free_loopback_port();

    auto command = build_ffmpeg_command(session, recording);
    ASSERT_FALSE(command.ok());
    EXPECT_EQ(command.error(), "missing host in rtmp url");
    ASSERT_EQ(ports.size(), 1u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (accepts_connections(ports[0]) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(accepts_connections(ports[0]));
}

// Runs with the real ffmpeg against a real ingest.
class FfmpegCommandLive : public testing::Test {
protected:
    // GTEST_SKIP in SetUp skips the test body, so every live test needs all three tools.
    void SetUp() override {
        if (!test::NginxRtmp::available() || !test::program_available("ffmpeg") ||
            !test::program_available("ffprobe")) {
            GTEST_SKIP() << "needs ffmpeg, ffprobe and nginx with the RTMP module";
        }
    }

    // A test clip with video and audio, as a user's file would have.
    fs::path make_clip(const std::string& name, double seconds) {
        // A 320x240, 25 fps test pattern with a 440 Hz tone for the given length, encoded as h264
        // and aac. A failure is only an EXPECT, so the path is still returned and the calling test
        // fails later.
        const auto path = m_dir.path() / name;
        auto run = platform::run_to_completion({"ffmpeg",
                                                {"-v",
                                                 "error",
                                                 "-y",
                                                 "-f",
                                                 "lavfi",
                                                 "-i",
                                                 "testsrc2=size=320x240:rate=25",
                                                 "-f",
                                                 "lavfi",
                                                 "-i",
                                                 "sine=frequency=440:sample_rate=44100",
                                                 "-t",
                                                 std::to_string(seconds),
                                                 "-c:v",
                                                 "libx264",
                                                 "-preset",
                                                 "ultrafast",
                                                 "-pix_fmt",
                                                 "yuv420p",
                                                 "-c:a",
                                                 "aac",
                                                 path.string()}});
        EXPECT_TRUE(run.ok() && run->exit_code == 0) << (run.ok() ? run->standard_error : run.error());
        return path;
    }

    // "width,height,duration" of what the ingest recorded.
    std::string probe(const fs::path& recording) {
        auto run = platform::run_to_completion({"ffprobe",
                                                {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                 "stream=width,height", "-of", "csv=p=0", recording.string()}});
        // On a failed run the error text is returned, so the size comparison fails and shows why.
        if (!run.ok()) return run.error();
        auto text = run->standard_output;
        while (!text.empty() && (text.back() == '\n' || text.back() == ',')) text.pop_back();
        return text;
    }

    double recorded_seconds(const fs::path& recording) {
        auto run = platform::run_to_completion(
            {"ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", recording.string()}});
        // -1 when ffprobe could not run, which no duration check accepts.
        return run.ok() ? std::atof(run->standard_output.c_str()) : -1;
    }

    // Per-test temporary folder that holds the generated clips.
    test::TempDir m_dir;
};

// Each case publishes under its own stream name and checks the recorded size. Exit code 0 plus
// "progress=end" from -progress shows ffmpeg accepted the graph and finished.
TEST_F(FfmpegCommandLive, OrientationGraphsAreAcceptedForFileAndFolder) {
    test::NginxRtmp nginx(test::NginxRtmp::Recording::On);
    const auto folder = m_dir.path() / "folder";
    fs::create_directory(folder);
    const auto clip = make_clip("clip.mp4", 0.6);
    fs::copy_file(clip, folder / "a.mp4");
    fs::copy_file(clip, folder / "b.mp4");

    struct Case {
        const char* stream;
        bool folder;
        const char* orientation;
        const char* size;
    };
    const Case cases[] = {
        {"file-portrait", false, "portrait", "1080,1920"},
        {"file-landscape", false, "landscape", "1920,1080"},
        {"folder-portrait", true, "portrait", "1080,1920"},
        {"folder-landscape", true, "landscape", "1920,1080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream);
        auto session = c.folder ? folder_session(folder) : file_session(clip.string());
        session.streams = {destination(nginx.application_url(), c.stream)};
        session.streams[0].orientation = c.orientation;
        // Built with the one-argument overload; no destination here has a proxy.
        auto command = build_ffmpeg_command(session);
        ASSERT_TRUE(command.ok()) << command.error();
        auto run = platform::run_to_completion(command->process);
        ASSERT_TRUE(run.ok()) << run.error();
        EXPECT_EQ(run->exit_code, 0) << run->standard_error;
        EXPECT_NE(run->standard_output.find("progress=end"), std::string::npos);
        EXPECT_EQ(probe(nginx.recording(c.stream)), c.size);
    }
}

TEST_F(FfmpegCommandLive, FolderStreamsInItsOwnDuration) {
    test::NginxRtmp nginx(test::NginxRtmp::Recording::On);
    const auto folder = m_dir.path() / "folder";
    fs::create_directory(folder);
    make_clip("folder/a.mp4", 2.5);
    make_clip("folder/b.mp4", 2.5);
    auto session = folder_session(folder);
    session.streams = {destination(nginx.application_url(), "paced")};

    auto command = build_ffmpeg_command(session);
    ASSERT_TRUE(command.ok()) << command.error();
    const auto started = std::chrono::steady_clock::now();
    auto run = platform::run_to_completion(command->process);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->exit_code, 0) << run->standard_error;
    // Five seconds of content; sent at the input rate it took about three.
    EXPECT_GE(elapsed.count(), 4.7);
    EXPECT_NEAR(recorded_seconds(nginx.recording("paced")), 5.0, 0.3);
}

TEST_F(FfmpegCommandLive, OneRefusingServerLeavesTheOtherStreaming) {
    test::NginxRtmp nginx(test::NginxRtmp::Recording::On);
    auto session = file_session(make_clip("clip.mp4", 0.6).string());
    // Nothing listens on the free port, so this entry fails while the tee keeps the nginx entry
    // going.
    session.streams = {destination("rtmp://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/live", "x"),
                       destination(nginx.application_url(), "survivor")};
    auto command = build_ffmpeg_command(session);
    ASSERT_TRUE(command.ok()) << command.error();
    auto run = platform::run_to_completion(command->process);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->exit_code, 0) << run->standard_error;
    // Size unchanged at the source's 320x240 because no orientation is set.
    EXPECT_EQ(probe(nginx.recording("survivor")), "320,240");
}

// Goes through tinyproxy over http. The entry must point at the tunnel's local port while its
// tcUrl names nginx's real address and port.
TEST_F(FfmpegCommandLive, ProxiedDestinationReachesTheIngestThroughItsTunnel) {
    if (!test::TinyproxyServer::available()) GTEST_SKIP() << "needs tinyproxy";
    test::NginxRtmp nginx(test::NginxRtmp::Recording::On);
    test::TinyproxyServer tinyproxy;
    ASSERT_NE(tinyproxy.port(), 0);
    auto session = file_session(make_clip("clip.mp4", 0.6).string());
    session.streams = {proxied(nginx.application_url(), "tunnelled")};
    session.streams[0].proxy = ProxyConfig{"http", "127.0.0.1", tinyproxy.port(), std::nullopt, std::nullopt};

    auto command = build_ffmpeg_command(session);
    ASSERT_TRUE(command.ok()) << command.error();
    ASSERT_EQ(command->tunnels.size(), 1u);
    EXPECT_EQ(command->process.args.back(),
              "[f=flv:onfail=ignore:rtmp_tcurl=rtmp\\\\://127.0.0.1\\\\:" + std::to_string(nginx.port()) +
                  "/live]rtmp://127.0.0.1:" + std::to_string(command->tunnels[0].local_port) + "/live/tunnelled");
    auto run = platform::run_to_completion(command->process);
    // Tunnels are aborted before any ASSERT, so a failing assertion cannot return early and leave
    // them listening.
    for (auto& tunnel : command->tunnels) tunnel.abort();
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->exit_code, 0) << run->standard_error;
    EXPECT_EQ(probe(nginx.recording("tunnelled")), "320,240");
}

// What the ingest saw of the connection that published a stream name: the application and the
// tcUrl of its connect command, from nginx's log lines of that connection ("*N").
struct IngestView {
    // Defaulted == compares both fields, so a proxied view must match the direct one in full.
    std::string app, tc_url;
    bool operator==(const IngestView&) const = default;
};

// Returns the text between "name='" and the next "' "; "(none)" when the field is absent. If no
// closing "' " follows, the rest of the line is returned.
std::string quoted_field(std::string_view line, std::string_view name) {
    const std::string start = std::string(name) + "='";
    auto at = line.find(start);
    if (at == std::string_view::npos) return "(none)";
    at += start.size();
    return std::string(line.substr(at, line.find("' ", at) - at));
}

// Finds the publish line for the name, steps back to the nearest " *N" connection marker before
// it, then takes the first " *N connect: " line in the log and reads app and tc_url from it.
// Returns nullopt when the publish or connect line is missing.
std::optional<IngestView> seen_by_ingest(const std::string& log, const std::string& name) {
    auto publish = log.find("publish: name='" + name + "' ");
    if (publish == std::string::npos) return std::nullopt;
    auto star = log.rfind(" *", publish);
    // For example " *5 connect: "; the trailing text keeps " *5" from also matching " *50".
    const std::string connection = log.substr(star, log.find(' ', star + 1) - star) + " connect: ";
    auto connect = log.find(connection);
    if (connect == std::string::npos) return std::nullopt;
    const std::string line = log.substr(connect, log.find('\n', connect) - connect);
    return IngestView{quoted_field(line, "app"), quoted_field(line, "tc_url")};
}

// Through either proxy a destination looks to the ingest as it does directly: the same tcUrl,
// application and stream name, whatever the address holds besides host and port.
TEST_F(FfmpegCommandLive, ProxiedDestinationLooksToTheIngestAsADirectOne) {
    if (!test::TinyproxyServer::available() || !test::Socks5Server::available())
        GTEST_SKIP() << "needs tinyproxy and microsocks";
    test::NginxRtmp nginx;
    test::TinyproxyServer tinyproxy;
    test::Socks5Server microsocks;
    ASSERT_NE(tinyproxy.port(), 0);
    ASSERT_NE(microsocks.port(), 0);
    const auto clip = make_clip("clip.mp4", 0.6);
    struct Shape {
        std::string url, key;
    };
    // Address shapes that differ only past host and port: bare, trailing slash, query, and a key
    // with a space.
    const Shape shapes[] = {
        {nginx.application_url(), "plain"},
        {nginx.application_url() + "/", "slash"},
        {nginx.application_url() + "?token=1", "query"},
        {nginx.application_url(), "with space"},  // goes as the entry's stream name option
    };
    struct Route {
        std::string prefix;
        std::optional<ProxyConfig> proxy;
    };
    // Route prefixes keep the stream names distinct, because all rounds publish to the same nginx
    // and are read from one log.
    const Route routes[] = {
        {"direct-", std::nullopt},
        {"http-", ProxyConfig{"http", "127.0.0.1", tinyproxy.port(), std::nullopt, std::nullopt}},
        {"socks-", ProxyConfig{"socks5", "127.0.0.1", microsocks.port(), std::nullopt, std::nullopt}},
    };
    for (const auto& route : routes) {
        auto session = file_session(clip.string());
        session.streams.clear();
        for (const auto& shape : shapes) {
            auto stream = destination(shape.url, route.prefix + shape.key);
            stream.proxy = route.proxy;
            session.streams.push_back(stream);
        }
        auto command = build_ffmpeg_command(session);
        ASSERT_TRUE(command.ok()) << command.error();
        // Every shape uses plain rtmp, so each proxied route opens one tunnel per destination.
        EXPECT_EQ(command->tunnels.size(), route.proxy ? std::size(shapes) : 0u);
        auto run = platform::run_to_completion(command->process);
        for (auto& tunnel : command->tunnels) tunnel.abort();
        ASSERT_TRUE(run.ok()) << run.error();
        EXPECT_EQ(run->exit_code, 0) << run->standard_error;
    }
    const std::string log = nginx.error_log();
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.url + " " + shape.key);
        auto direct = seen_by_ingest(log, "direct-" + shape.key);
        ASSERT_TRUE(direct.has_value()) << log;
        // Guards the baseline: the direct tcUrl must name nginx's port and "/live" before proxied
        // views are compared to it.
        EXPECT_NE(direct->tc_url.find(":" + std::to_string(nginx.port()) + "/live"), std::string::npos)
            << direct->tc_url;
        for (const char* proxied_route : {"http-", "socks-"}) {
            auto proxied = seen_by_ingest(log, proxied_route + shape.key);
            ASSERT_TRUE(proxied.has_value()) << proxied_route << "\n" << log;
            EXPECT_EQ(*proxied, *direct) << proxied_route << ": app '" << proxied->app << "' tcUrl '" << proxied->tc_url
                                         << "', directly app '" << direct->app << "' tcUrl '" << direct->tc_url << "'";
        }
    }
}

// Keys holding tee syntax and whitespace must arrive as the exact stream name with empty args,
// both directly and through an http proxy.
TEST_F(FfmpegCommandLive, KeysWithTeeSyntaxCharactersArriveWholeAsTheStreamName) {
    test::NginxRtmp nginx;
    const std::vector<std::string> keys = {"pipe|key",  "back\\slash", "it's",    " leading",
                                           "trailing ", "tab\t",       "in side", "both|'\\ "};
    const auto clip = make_clip("clip.mp4", 0.6);
    std::optional<test::TinyproxyServer> tinyproxy;
    if (test::TinyproxyServer::available()) tinyproxy.emplace();
    for (bool through_proxy : {false, true}) {
        SCOPED_TRACE(through_proxy ? "through a proxy" : "direct");
        // The proxied round is skipped when tinyproxy is unavailable; the direct round still runs.
        if (through_proxy && !tinyproxy) continue;
        auto session = file_session(clip.string());
        session.streams.clear();
        for (const auto& key : keys) {
            // The "d"/"p" prefix keeps the two rounds' names apart, since the log read after each
            // round also holds earlier rounds.
            auto stream = destination(nginx.application_url(), (through_proxy ? "p" : "d") + key);
            if (through_proxy)
                stream.proxy = ProxyConfig{"http", "127.0.0.1", tinyproxy->port(), std::nullopt, std::nullopt};
            session.streams.push_back(stream);
        }
        auto command = build_ffmpeg_command(session);
        ASSERT_TRUE(command.ok()) << command.error();
        auto run = platform::run_to_completion(command->process);
        for (auto& tunnel : command->tunnels) tunnel.abort();
        ASSERT_TRUE(run.ok()) << run.error();
        EXPECT_EQ(run->exit_code, 0) << run->standard_error;
        const std::string log = nginx.error_log();
        for (const auto& stream : session.streams) {
            // Matching "args=''" shows that no part of the key was cut off as a query.
            EXPECT_NE(log.find("publish: name='" + stream.stream_key + "' args=''"), std::string::npos)
                << "[" << stream.stream_key << "] " << run->standard_error;
        }
    }
}

}  // namespace
}  // namespace orvanto::streaming
