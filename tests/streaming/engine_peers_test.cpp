// The engine with Debian's ffmpeg against nginx-rtmp (and tinyproxy) on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "streaming/runner.h"
#include "streaming/store.h"
#include "streaming/supervision.h"
#include "support/nginx_rtmp.h"
#include "support/peer.h"
#include "support/proxy_servers.h"

namespace orvanto::streaming {
namespace {

using namespace std::chrono_literals;

bool process_ended(int pid) {
    std::string stat = orvanto::test::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The codec names ffprobe finds in a file, one per stream.
std::string probe_codecs(const std::filesystem::path& file) {
    auto run = platform::run_to_completion(
        {"ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", file.string()}});
    if (!run || run->exit_code != 0) return "";
    std::string codecs = run->standard_output;
    std::replace(codecs.begin(), codecs.end(), '\n', ' ');
    return codecs;
}

class EnginePeers : public ::testing::Test {
protected:
    static inline orvanto::test::TempDir* media = nullptr;

    static void SetUpTestSuite() {
        media = new orvanto::test::TempDir("orvanto-media");
        std::filesystem::create_directories(media->path() / "clips");
        // One-second clips with picture and sound, like any video file a user would pick; one name
        // is not UTF-8 (Latin-1), as files copied from older systems are.
        for (const char* name : {"a.mp4", "caf\xE9.mp4"}) {
            auto run = platform::run_to_completion({"ffmpeg",
                                                    {"-v",
                                                     "error",
                                                     "-y",
                                                     "-f",
                                                     "lavfi",
                                                     "-i",
                                                     "testsrc=size=320x240:rate=25",
                                                     "-f",
                                                     "lavfi",
                                                     "-i",
                                                     "sine=frequency=440:sample_rate=44100",
                                                     "-t",
                                                     "1",
                                                     "-c:v",
                                                     "libx264",
                                                     "-preset",
                                                     "ultrafast",
                                                     "-c:a",
                                                     "aac",
                                                     "-shortest",
                                                     (media->path() / "clips" / name).string()}});
            (void)run;
        }
    }
    static void TearDownTestSuite() {
        delete media;
        media = nullptr;
    }

    AppState state{std::make_shared<Guarded<SessionMap>>(), std::make_shared<Guarded<ProcessMap>>(),
                   std::make_shared<Guarded<TunnelMap>>(), std::make_shared<Guarded<LogMap>>(),
                   std::make_shared<Guarded<std::optional<std::filesystem::path>>>()};

    void SetUp() override {
        if (!orvanto::test::program_available("ffmpeg") || !orvanto::test::program_available("ffprobe") ||
            !orvanto::test::NginxRtmp::available()) {
            GTEST_SKIP() << "ffmpeg, ffprobe or nginx with the RTMP module is not installed";
        }
        ASSERT_TRUE(std::filesystem::exists(media->path() / "clips" / "caf\xE9.mp4")) << "clips could not be made";
    }

    void TearDown() override {
        testing::set_stall_limit(STALL_LIMIT);
        state.processes->with([](ProcessMap& processes) { processes.clear(); });
    }

    bool logged(const std::string& id, const std::string& wanted) {
        auto lines = log(id);
        return std::find(lines.begin(), lines.end(), wanted) != lines.end();
    }

    // The session as it is, without a supervision pass.
    StreamSession peek(const std::string& id) {
        return state.sessions->with([&](SessionMap& sessions) { return sessions.at(id); });
    }

    static std::filesystem::path clip() { return media->path() / "clips" / "a.mp4"; }

    StreamConfig destination(const std::string& url, const std::string& key) {
        StreamConfig config;
        config.id = key;
        config.platform = "custom";
        config.rtmp_url = url;
        config.stream_key = key;
        config.bitrate = 800;
        return config;
    }

    void add(const std::string& id, VideoSource source, std::vector<StreamConfig> streams) {
        StreamSession session;
        session.id = id;
        session.name = id;
        session.video_source = std::move(source);
        session.streams = std::move(streams);
        state.sessions->with([&](SessionMap& sessions) { sessions.insert_or_assign(id, session); });
    }

    StreamSession session(const std::string& id) {
        supervise_sessions(state);
        return state.sessions->with([&](SessionMap& sessions) { return sessions.at(id); });
    }

    std::vector<std::string> log(const std::string& id) {
        return state.logs->with([&](LogMap& logs) {
            auto& lines = logs[id];
            return std::vector<std::string>(lines.begin(), lines.end());
        });
    }

    int child_pid(const std::string& id) {
        return state.processes->with(
            [&](ProcessMap& processes) { return processes.contains(id) ? processes.at(id).pid() : -1; });
    }
};

TEST_F(EnginePeers, FileStreamReachesTheIngestAndStops) {
    orvanto::test::NginxRtmp nginx(orvanto::test::NginxRtmp::Recording::On);
    add("s", {clip(), false, true}, {destination(nginx.application_url(), "file-key")});
    ASSERT_TRUE(start_session(state, "s").ok());
    int pid = child_pid("s");
    ASSERT_TRUE(eventually([&] { return session("s").stats.time_s > 2.0f; }, 20s)) << nginx.error_log();
    StreamSession running = session("s");
    EXPECT_EQ(running.status, StreamStatus::streaming());
    EXPECT_GT(running.stats.frames, 25u);
    EXPECT_GT(running.stats.fps, 0.0f);
    EXPECT_GT(running.stats.speed, 0.0f);
    // How fast they move is the machine's load; that they move is the engine.
    EXPECT_TRUE(eventually(
        [&] {
            SessionStats now = session("s").stats;
            return now.frames > running.stats.frames && now.time_s > running.stats.time_s;
        },
        20s))
        << "the figures stopped at " << running.stats.frames << " frames";

    ASSERT_TRUE(stop_session(state, "s").ok());
    EXPECT_TRUE(process_ended(pid));
    EXPECT_EQ(session("s").status, StreamStatus::idle());
    EXPECT_EQ(log("s").front(), "ffmpeg process started");
    EXPECT_EQ(log("s").back(), "stream stopped");
    EXPECT_EQ(probe_codecs(nginx.recording("file-key")), "h264 aac ");
}

// ffmpeg gives no bitrate for its tee output; the figure comes from its connections' traffic and
// is the rate of one destination: the video bitrate set plus the 192 kbit/s of sound. A restarted
// ffmpeg's new connections give it again.
TEST_F(EnginePeers, BitrateIsTheRateOfOneDestination) {
    orvanto::test::NginxRtmp nginx;
    auto first = destination(nginx.application_url(), "rate-a");
    auto second = destination(nginx.application_url(), "rate-b");
    first.bitrate = second.bitrate = 1500;
    add("s", {clip(), false, true}, {first, second});
    ASSERT_TRUE(start_session(state, "s").ok());
    // A loaded machine sends slower than real time, and the figure is what goes out each second:
    // it is held against the rate the output advanced at while it was read.
    struct Reading {
        std::vector<float> figures;
        float expected = 0;
    };
    auto figures_after = [&](float seconds_of_output) {
        Reading reading;
        if (!eventually([&] { return session("s").stats.time_s > seconds_of_output; }, 30s)) return reading;
        const float output_before = session("s").stats.time_s;
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < 8; ++i) {
            reading.figures.push_back(session("s").stats.bitrate_kbps);
            std::this_thread::sleep_for(500ms);
        }
        const std::chrono::duration<float> wall = std::chrono::steady_clock::now() - began;
        const float speed = (session("s").stats.time_s - output_before) / wall.count();
        reading.expected = (1500 + 192) * speed;
        return reading;
    };
    auto expect_near_the_rate = [](const Reading& reading) {
        for (float figure : reading.figures) {
            EXPECT_NEAR(figure, reading.expected, reading.expected * 0.25f)
                << ::testing::PrintToString(reading.figures);
        }
    };
    const auto first_run = figures_after(7.0f);
    ASSERT_FALSE(first_run.figures.empty()) << nginx.error_log();
    expect_near_the_rate(first_run);

    const int crashed = child_pid("s");
    ::kill(crashed, SIGKILL);
    ASSERT_TRUE(
        eventually([&] { return session("s").status == StreamStatus::streaming() && child_pid("s") != crashed; }, 30s));
    ASSERT_TRUE(eventually([&] { return session("s").stats.time_s < 3.0f; }, 30s)) << "the new run's figures";
    const auto second_run = figures_after(7.0f);
    ASSERT_TRUE(stop_session(state, "s").ok());
    ASSERT_FALSE(second_run.figures.empty()) << nginx.error_log();
    expect_near_the_rate(second_run);
}

TEST_F(EnginePeers, LoopedFolderPlaysTheListTwiceAndEndsIdle) {
    orvanto::test::NginxRtmp nginx;
    add("s", {media->path() / "clips", true, true}, {destination(nginx.application_url(), "folder-key")});
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_session(state, "s").ok());
    ASSERT_TRUE(eventually(
        [&] {
            auto status = session("s").status;
            return status == StreamStatus::idle() || status.is_error();
        },
        30s));
    auto elapsed = std::chrono::steady_clock::now() - began;
    StreamSession ended = session("s");
    EXPECT_EQ(ended.status, StreamStatus::idle()) << ended.status.message;
    // Four one-second clips, sent in real time.
    EXPECT_NEAR(ended.stats.time_s, 4.0f, 0.5f);
    EXPECT_GE(elapsed, 3500ms);
}

// ffmpeg names a file by its bytes: the line that gives the cause holds a Latin-1 name here.
TEST_F(EnginePeers, TheCauseNamingAFileThatIsNotUtf8ReachesTheLog) {
    orvanto::test::NginxRtmp nginx;
    orvanto::test::TempDir folder("orvanto-bad-clip");
    const auto bad = folder.path() / "caf\xE9.mp4";
    std::ofstream(bad) << "no video in here";
    add("s", {bad, false, false}, {destination(nginx.application_url(), "bad-clip-key")});
    state.sessions->with([](SessionMap& sessions) { sessions.at("s").auto_reconnect = false; });
    ASSERT_TRUE(start_session(state, "s").ok());
    ASSERT_TRUE(eventually([&] { return session("s").status.kind == StreamStatus::Kind::Error; }, 20s));
    auto lines = log("s");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("caf\xEF\xBF\xBD.mp4: Invalid data found when processing input") != std::string::npos;
    })) << ::testing::PrintToString(lines);
}

TEST_F(EnginePeers, DestinationThatIsDownLeavesTheOtherStreaming) {
    orvanto::test::NginxRtmp nginx(orvanto::test::NginxRtmp::Recording::On);
    std::string down = "rtmp://127.0.0.1:" + std::to_string(orvanto::test::free_loopback_port()) + "/live";
    add("s", {clip(), false, true},
        {destination(down, "down-key-secret"), destination(nginx.application_url(), "up-key")});
    ASSERT_TRUE(start_session(state, "s").ok());
    ASSERT_TRUE(eventually([&] { return session("s").stats.time_s > 1.0f; }, 20s)) << nginx.error_log();
    float before = session("s").stats.time_s;
    EXPECT_TRUE(eventually([&] { return session("s").stats.time_s > before + 1.5f; }, 15s)) << "the stream stalled";
    EXPECT_EQ(session("s").status, StreamStatus::streaming());

    auto lines = log("s");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("/live/***") != std::string::npos;
    })) << "ffmpeg's error line for the failed destination is logged";
    for (const auto& line : lines) EXPECT_EQ(line.find("down-key-secret"), std::string::npos) << line;
    ASSERT_TRUE(stop_session(state, "s").ok());
    EXPECT_NE(probe_codecs(nginx.recording("up-key")).find("h264"), std::string::npos);
}

TEST_F(EnginePeers, ProxiedDestinationReachesTheIngestThroughTheTunnel) {
    if (!orvanto::test::TinyproxyServer::available()) GTEST_SKIP() << "tinyproxy is not installed";
    orvanto::test::TinyproxyServer proxy;
    ASSERT_NE(proxy.port(), 0);
    orvanto::test::NginxRtmp nginx(orvanto::test::NginxRtmp::Recording::On);
    auto config = destination(nginx.application_url(), "proxied-key");
    config.proxy = ProxyConfig{"http", "127.0.0.1", proxy.port()};
    add("s", {clip(), false, true}, {config});
    ASSERT_TRUE(start_session(state, "s").ok());
    EXPECT_TRUE(state.tunnels->with([](TunnelMap& tunnels) { return tunnels.contains("s"); }));
    ASSERT_TRUE(eventually([&] { return session("s").stats.time_s > 2.0f; }, 20s)) << nginx.error_log();
    ASSERT_TRUE(stop_session(state, "s").ok());
    EXPECT_FALSE(state.tunnels->with([](TunnelMap& tunnels) { return tunnels.contains("s"); }));
    EXPECT_EQ(probe_codecs(nginx.recording("proxied-key")), "h264 aac ");
}

TEST_F(EnginePeers, RefusedProxyCredentialsShowInTheSessionLog) {
    if (!orvanto::test::TinyproxyServer::available()) GTEST_SKIP() << "tinyproxy is not installed";
    orvanto::test::TinyproxyServer proxy(orvanto::test::ProxyCredentials{"user", "right"});
    ASSERT_NE(proxy.port(), 0);
    orvanto::test::NginxRtmp nginx;
    auto config = destination(nginx.application_url(), "refused-key");
    config.proxy = ProxyConfig{"http", "127.0.0.1", proxy.port(), "user", "wrong"};
    add("s", {clip(), false, true}, {config});
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(start_session(state, "s").ok());
    auto refused = [&] {
        auto lines = log("s");
        return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("proxy tunnel: proxy CONNECT failed: HTTP/1.", 0) == 0 &&
                   line.find(" 401") != std::string::npos;
        });
    };
    EXPECT_TRUE(eventually(refused, 20s)) << ::testing::PrintToString(log("s"));
    ASSERT_TRUE(stop_session(state, "s").ok());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("proxy tunnel: proxy CONNECT failed: "), std::string::npos);
}

// Nothing reaches the ingest: the session never reads Streaming and the tray counts nothing; the
// log names the destination with ffmpeg's reason, and the restart is no "crash".
TEST_F(EnginePeers, StaysStartingWhileNothingReachesTheIngest) {
    orvanto::test::NginxRtmp refusing(orvanto::test::NginxRtmp::Recording::Off,
                                      orvanto::test::NginxRtmp::Publishing::Refused);
    struct Case {
        const char* name;
        std::string url;
        std::string reason;
    };
    const Case cases[] = {
        {"ingest down", "rtmp://127.0.0.1:" + std::to_string(orvanto::test::free_loopback_port()) + "/live",
         "Connection refused"},
        // nginx-rtmp closes the connection; ffmpeg has no better word for it.
        {"key refused", refusing.application_url(), "Input/output error"},
    };
    for (const auto& c : cases) {
        add("s", {clip(), false, true}, {destination(c.url, "refused-key")});
        ASSERT_TRUE(start_session(state, "s").ok()) << c.name;
        const std::string failed = "destination " + c.url + "/*** failed: " + c.reason + "; no destination is left";
        bool ever_live = false;
        bool restarted = eventually(
            [&] {
                StreamSession now = session("s");
                if (now.status == StreamStatus::streaming() || count_active_streams(state) != 0) ever_live = true;
                return logged("s", "every destination failed — auto-reconnect attempt 1/5");
            },
            40s);
        EXPECT_TRUE(restarted) << c.name << ": " << ::testing::PrintToString(log("s"));
        EXPECT_TRUE(logged("s", failed)) << c.name << ": " << ::testing::PrintToString(log("s"));
        EXPECT_FALSE(ever_live) << c.name;
        ASSERT_TRUE(stop_session(state, "s").ok());
        state.logs->with([](LogMap& logs) { logs.clear(); });
    }
}

// One of two ingests goes away: it is named, the other goes on and the card stays Live; a
// restart of ffmpeg reaches both again and clears the list.
TEST_F(EnginePeers, OneOfTwoIngestsKilledIsNamedAndTheOtherGoesOn) {
    orvanto::test::NginxRtmp first;
    orvanto::test::NginxRtmp second;
    add("s", {clip(), false, true},
        {destination(first.application_url(), "first-key"), destination(second.application_url(), "second-key")});
    ASSERT_TRUE(start_session(state, "s").ok());
    ASSERT_TRUE(eventually([&] { return session("s").stats.time_s > 1.0f; }, 30s)) << first.error_log();
    EXPECT_EQ(session("s").status, StreamStatus::streaming());
    EXPECT_TRUE(session("s").stats.failed_destinations.empty());

    second.stop();
    ASSERT_TRUE(eventually([&] { return !session("s").stats.failed_destinations.empty(); }, 30s))
        << ::testing::PrintToString(log("s"));
    auto failed = session("s").stats.failed_destinations;
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].id, "second-key");
    EXPECT_FALSE(failed[0].error.empty());
    EXPECT_TRUE(logged(
        "s", "destination " + second.application_url() + "/*** failed: " + failed[0].error + "; 1 destination goes on"))
        << ::testing::PrintToString(log("s"));
    const float before = session("s").stats.time_s;
    EXPECT_TRUE(eventually([&] { return session("s").stats.time_s > before + 1.5f; }, 20s)) << "the other stopped too";
    EXPECT_EQ(session("s").status, StreamStatus::streaming());

    // Back again: ffmpeg does not go back to it during this run, and the card keeps saying so.
    second.restart();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(session("s").stats.failed_destinations.size(), 1u);

    const int crashed = child_pid("s");
    ::kill(crashed, SIGKILL);
    ASSERT_TRUE(
        eventually([&] { return session("s").status == StreamStatus::streaming() && child_pid("s") != crashed; }, 30s))
        << ::testing::PrintToString(log("s"));
    const float restarted_at = session("s").stats.time_s;
    ASSERT_TRUE(eventually([&] { return session("s").stats.time_s > restarted_at + 1.5f; }, 20s));
    EXPECT_TRUE(session("s").stats.failed_destinations.empty()) << ::testing::PrintToString(log("s"));
    ASSERT_TRUE(stop_session(state, "s").ok());
}

// An ingest that stops reading without closing: the run is ended by its reader, with nobody asking
// for the sessions, and the next pass restarts it once the ingest reads again.
TEST_F(EnginePeers, StalledIngestEndsTheRunAndItIsRestarted) {
    testing::set_stall_limit(3s);
    orvanto::test::NginxRtmp nginx;
    add("s", {clip(), false, true}, {destination(nginx.application_url(), "stalled-key")});
    ASSERT_TRUE(start_session(state, "s").ok());
    ASSERT_TRUE(eventually([&] { return session("s").stats.time_s > 1.0f; }, 30s)) << nginx.error_log();
    const int stalled = child_pid("s");

    nginx.pause();
    const bool ended =
        eventually([&] { return logged("s", "no output for 3 s: ending ffmpeg so that it can be restarted"); }, 90s);
    nginx.resume();
    ASSERT_TRUE(ended) << ::testing::PrintToString(log("s"));
    EXPECT_TRUE(eventually([&] { return process_ended(stalled); }, 10s));
    EXPECT_EQ(peek("s").status, StreamStatus::streaming()) << "no pass ran meanwhile";

    ASSERT_TRUE(
        eventually([&] { return session("s").status == StreamStatus::streaming() && child_pid("s") != stalled; }, 40s))
        << ::testing::PrintToString(log("s"));
    EXPECT_TRUE(logged("s", "no output for 3 s — auto-reconnect attempt 1/5")) << ::testing::PrintToString(log("s"));
    ASSERT_TRUE(stop_session(state, "s").ok());
}

}  // namespace
}  // namespace orvanto::streaming
