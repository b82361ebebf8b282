// Faults met in real use, with the test host as the application, real ffmpeg and nginx-rtmp on
// loopback: an ingest that dies and comes back or dies for good, one destination of two down,
// the application killed outright, a damaged sessions file. In each, nothing may be lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/nginx_rtmp.h"
#include "system/host_fixture.h"

#ifndef ORVANTO_TESTHOST
#error "ORVANTO_TESTHOST must name the test host executable"
#endif

namespace orvanto::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string status_text(const json& session) {
    const json& status = session.at("status");
    if (status.is_string()) return status.get<std::string>();
    return "Error: " + status.at("Error").get<std::string>();
}

std::uintmax_t size_of(const std::filesystem::path& file) {
    std::error_code error;
    auto size = std::filesystem::file_size(file, error);
    return error ? 0 : size;
}

// A recording that grows while we watch is receiving a live stream.
bool keeps_growing(const std::filesystem::path& recording, std::chrono::milliseconds limit = 20s) {
    auto before = size_of(recording);
    return before > 0 && eventually([&] { return size_of(recording) > before; }, limit);
}

std::vector<std::string> codec_types(const std::filesystem::path& media, const std::filesystem::path& scratch) {
    auto out = scratch / "ffprobe.out";
    std::filesystem::remove(out);
    PeerProcess probe(
        {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", media.string()}, out);
    for (int i = 0; i < 1200 && probe.running(); ++i) std::this_thread::sleep_for(50ms);
    std::istringstream lines(read_file(out));
    std::vector<std::string> types;
    for (std::string line; std::getline(lines, line);) types.push_back(line);
    std::sort(types.begin(), types.end());
    return types;
}

class SystemFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!program_available("ffmpeg") || !NginxRtmp::available()) return;
        media = new TempDir("orvanto-system-media");
        clip = make_test_clip(media->path());
    }
    static void TearDownTestSuite() {
        delete media;
        media = nullptr;
    }

    void SetUp() override { start_host(); }

    void start_host() {
        host.reset();
        host = std::make_unique<TestHostProcess>(ORVANTO_TESTHOST, home.path());
    }

    bool peers_missing() const { return media == nullptr; }

    std::string create(const json& args) { return host->call("create_stream_session", args).get<std::string>(); }

    json session(const std::string& id) {
        for (auto& entry : host->call("list_sessions")) {
            if (entry.at("id") == id) return entry;
        }
        return nullptr;
    }

    std::vector<std::string> logs(const std::string& id) {
        return host->call("get_logs", {{"sessionId", id}}).get<std::vector<std::string>>();
    }

    // Polls list_sessions as the page does until the session streams and its ingest records.
    void expect_streaming(const std::string& id, const std::filesystem::path& recording) {
        bool streaming =
            eventually([&] { return status_text(session(id)) == "Streaming" && size_of(recording) > 0; }, 20s);
        ASSERT_TRUE(streaming) << status_text(session(id)) << "\n" << ::testing::PrintToString(logs(id));
        EXPECT_TRUE(keeps_growing(recording));
    }

    TempDir home{"orvanto-system"};
    std::unique_ptr<TestHostProcess> host;
    static inline TempDir* media = nullptr;
    static inline std::filesystem::path clip;
};

#define REQUIRE_PEERS() \
    if (peers_missing()) GTEST_SKIP() << "ffmpeg or nginx with its RTMP module is not installed"

TEST_F(SystemFaults, IngestKilledAndBroughtBackIsRejoinedByItself) {
    REQUIRE_PEERS();
    NginxRtmp ingest(NginxRtmp::Recording::On);
    auto id = create(session_args("Comeback", clip, {ingest.application_url()}, {"comeback"}));
    host->call("start_stream", {{"sessionId", id}});
    expect_streaming(id, ingest.recording("comeback"));
    auto first_run = children_of(host->pid());
    ASSERT_EQ(first_run.size(), 1u);

    ingest.stop();
    // Long enough for a relaunch or two to fail as well. The page keeps polling through the
    // outage; each poll may sit in a reconnect pause.
    auto outage_end = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < outage_end) {
        host->call("list_sessions");
        std::this_thread::sleep_for(300ms);
    }
    ingest.restart();

    std::set<std::string> statuses;
    bool back = eventually(
        [&] {
            std::string status = status_text(session(id));
            statuses.insert(status);
            auto now = children_of(host->pid());
            // A relaunch made during the outage also streams at first, until it fails; only a
            // recording that grows again (the restarted ingest begins it anew) proves the way back.
            return status == "Streaming" && now.size() == 1 && now[0].pid != first_run[0].pid &&
                   keeps_growing(ingest.recording("comeback"), 5s);
        },
        60s);
    auto lines = logs(id);
    ASSERT_TRUE(back) << ::testing::PrintToString(statuses) << "\n"
                      << ::testing::PrintToString(lines) << "\n"
                      << ingest.error_log();
    for (const auto& status : statuses) EXPECT_FALSE(status.starts_with("Error")) << status;

    // The ingest went away: the restart line says so, and is no crash.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "every destination failed — auto-reconnect attempt 1/5"),
              lines.end())
        << ::testing::PrintToString(lines);
    EXPECT_GE(std::count(lines.begin(), lines.end(), "ffmpeg process started"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "every destination failed — auto-reconnect attempt 5/5"), 0);
}

// A closed browser window or a service without one: nothing polls, and the back end's own pass
// restarts the run as a page's polls would, with the same lines and pauses.
TEST_F(SystemFaults, AnIngestKilledWhileNoPagePollsIsRestartedAllTheSame) {
    REQUIRE_PEERS();
    NginxRtmp ingest(NginxRtmp::Recording::On);
    auto id = create(session_args("Unwatched", clip, {ingest.application_url()}, {"unwatched"}));
    host->call("start_stream", {{"sessionId", id}});
    expect_streaming(id, ingest.recording("unwatched"));
    auto first_run = children_of(host->pid());
    ASSERT_EQ(first_run.size(), 1u);

    ingest.stop();
    // 30 s without list_sessions or get_session; only the process table is watched.
    std::set<int> runs = {first_run[0].pid};
    const auto quiet_end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < quiet_end) {
        for (const auto& child : children_of(host->pid())) runs.insert(child.pid);
        std::this_thread::sleep_for(200ms);
    }

    // get_logs is no poll: what it shows was done before anyone looked.
    auto lines = logs(id);
    std::vector<std::string> restarts;
    for (const auto& line : lines) {
        if (line.find(" — auto-reconnect attempt ") != std::string::npos) restarts.push_back(line);
    }
    // Pauses of 1, 2 and 4 s with a pass every 3 s: at least three restarts in 30 s.
    ASSERT_GE(restarts.size(), 3u) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < restarts.size(); ++i)
        EXPECT_EQ(restarts[i], "every destination failed — auto-reconnect attempt " + std::to_string(i + 1) + "/5");
    EXPECT_GE(runs.size(), 3u) << "the restarted runs were never launched";
    EXPECT_GE(std::count(lines.begin(), lines.end(), "ffmpeg process started"), 3);

    // One list_sessions shows the outcome of that work.
    std::string status = status_text(session(id));
    EXPECT_TRUE(status == "Starting" || status == "Streaming" || status.starts_with("Error: ffmpeg exited with code"))
        << status;
}

TEST_F(SystemFaults, IngestGoneForGoodEndsInTheErrorAfterFiveAttempts) {
    REQUIRE_PEERS();
    NginxRtmp ingest(NginxRtmp::Recording::On);
    auto args = session_args("Gone", clip, {ingest.application_url()}, {"gone"});
    auto id = create(args);
    ProcessSample before_start = sample_process(host->pid());
    host->call("start_stream", {{"sessionId", id}});
    expect_streaming(id, ingest.recording("gone"));

    ingest.stop();
    // Five pauses of 1, 2, 4, 8 and 8 s and five failed launches.
    std::string status;
    bool ended = eventually(
        [&] {
            status = status_text(session(id));
            return status.starts_with("Error");
        },
        90s);
    ASSERT_TRUE(ended) << status << "\n" << ::testing::PrintToString(logs(id));
    EXPECT_TRUE(std::regex_match(status, std::regex("Error: ffmpeg exited with code -?[0-9]+ after 5 retries")))
        << status;

    auto lines = logs(id);
    std::vector<std::string> restarts;
    for (const auto& line : lines) {
        if (line.find(" — auto-reconnect attempt ") != std::string::npos) restarts.push_back(line);
    }
    std::vector<std::string> expected;
    for (int attempt = 1; attempt <= 5; ++attempt)
        expected.push_back("every destination failed — auto-reconnect attempt " + std::to_string(attempt) + "/5");
    EXPECT_EQ(restarts, expected);
    // The log's last word agrees with the card.
    EXPECT_TRUE(lines.back().starts_with(status.substr(std::string("Error: ").size())) &&
                lines.back().find("giving up") != std::string::npos)
        << lines.back();
    EXPECT_TRUE(children_of(host->pid()).empty());
    // Six runs later no reader thread or pipe is left behind (the one thread that creates every
    // child starts with the first and stays).
    ProcessSample after;
    bool drained = eventually(
        [&] {
            after = sample_process(host->pid());
            return after.threads <= before_start.threads + 1 && after.descriptors <= before_start.descriptors;
        },
        30s);
    EXPECT_TRUE(drained) << "threads " << before_start.threads << " -> " << after.threads << ", descriptors "
                         << before_start.descriptors << " -> " << after.descriptors;

    // Nothing lost: the session is kept whole, and the next start brings it back stopped.
    json kept = session(id);
    EXPECT_EQ(kept.at("streams").at(0).at("rtmp_url"), ingest.application_url());
    EXPECT_EQ(kept.at("streams").at(0).at("stream_key"), "gone");
    start_host();
    EXPECT_EQ(status_text(session(id)), "Idle");
    EXPECT_EQ(session(id).at("streams"), kept.at("streams"));
}

TEST_F(SystemFaults, OneDestinationDownTheOtherKeepsReceiving) {
    REQUIRE_PEERS();
    enum class Down { FromTheStart, MidStream };
    for (Down down : {Down::FromTheStart, Down::MidStream}) {
        SCOPED_TRACE(down == Down::FromTheStart ? "refused from the start" : "goes down mid-stream");
        NginxRtmp alive(NginxRtmp::Recording::On);
        NginxRtmp failing(NginxRtmp::Recording::On);
        if (down == Down::FromTheStart) failing.stop();
        auto id = create(
            session_args("Two ways", clip, {failing.application_url(), alive.application_url()}, {"failing", "alive"}));
        host->call("start_stream", {{"sessionId", id}});
        expect_streaming(id, alive.recording("alive"));
        if (down == Down::MidStream) {
            EXPECT_TRUE(keeps_growing(failing.recording("failing")));
            failing.stop();
        }
        auto before = children_of(host->pid());
        ASSERT_EQ(before.size(), 1u);

        // Several polls later the one ffmpeg still runs and the live destination still grows.
        for (int poll = 0; poll < 8; ++poll) {
            EXPECT_EQ(status_text(session(id)), "Streaming");
            std::this_thread::sleep_for(300ms);
        }
        EXPECT_TRUE(keeps_growing(alive.recording("alive")));
        EXPECT_TRUE(still_running(before[0]));
        auto lines = logs(id);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.starts_with("ffmpeg crashed"); }),
                  0)
            << ::testing::PrintToString(lines);
        EXPECT_EQ(codec_types(alive.recording("alive"), home.path()), (std::vector<std::string>{"audio", "video"}));

        host->call("stop_stream", {{"sessionId", id}});
        host->call("delete_session", {{"sessionId", id}});
    }
}

TEST_F(SystemFaults, ApplicationKilledWhileThreeStreamLeavesNoFfmpeg) {
    REQUIRE_PEERS();
    NginxRtmp ingest;
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        std::string key = "killed-" + std::to_string(i);
        ids.push_back(create(session_args("Killed " + std::to_string(i), clip, {ingest.application_url()}, {key})));
        host->call("start_stream", {{"sessionId", ids.back()}});
    }
    bool all_streaming = eventually(
        [&] {
            for (const auto& id : ids) {
                if (status_text(session(id)) != "Streaming") return false;
            }
            return children_of(host->pid()).size() == 3;
        },
        20s);
    ASSERT_TRUE(all_streaming);
    auto children = children_of(host->pid());
    bool all_sending = eventually(
        [&] {
            return std::all_of(ids.begin(), ids.end(),
                               [&](const std::string& id) { return session(id).at("stats").at("time_s") > 0.5; });
        },
        20s);
    ASSERT_TRUE(all_sending) << "every ffmpeg well into its stream";

    host->kill();
    bool none_left = eventually(
        [&] {
            return std::none_of(children.begin(), children.end(),
                                [](const ProcessInfo& p) { return still_running(p); });
        },
        30s, 50ms);
    EXPECT_TRUE(none_left);
    for (const auto& child : children)
        EXPECT_FALSE(still_running(child)) << "ffmpeg " << child.pid << " outlived the host";

    // Nothing lost: the next start finds all three, stopped.
    start_host();
    auto sessions = host->call("list_sessions");
    ASSERT_EQ(sessions.size(), 3u);
    for (const auto& entry : sessions) {
        EXPECT_NE(std::find(ids.begin(), ids.end(), entry.at("id")), ids.end());
        EXPECT_EQ(status_text(entry), "Idle");
    }
    EXPECT_TRUE(children_of(host->pid()).empty());
}

TEST_F(SystemFaults, DamagedSessionsFileIsKeptAsideAndTheApplicationStartsEmpty) {
    host.reset();
    auto folder = TestHostProcess::data_folder(home.path());
    std::filesystem::create_directories(folder);
    const std::string damaged = R"([{"id": "half-written", "name": "Lost?", "video_source": {"path": "/v)";
    std::ofstream(folder / "sessions.json", std::ios::binary) << damaged;
    auto kept_aside = [&] {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().filename().string().starts_with("sessions.json.damaged-")) found.push_back(entry.path());
        }
        return found;
    };

    start_host();
    EXPECT_EQ(host->call("list_sessions"), json::array());
    auto copies = kept_aside();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), damaged);
    // The user is told where it went.
    EXPECT_NE(read_file(home.path() / "host.log").find(copies[0].string()), std::string::npos);

    // Saving starts a new file beside the damaged one, which stays as it was.
    auto video = home.path() / "video.mp4";
    std::ofstream(video) << "not really a video";
    auto id = create(session_args("Fresh", video, {"rtmp://127.0.0.1:1/live"}, {"fresh"}));
    EXPECT_NE(read_file(folder / "sessions.json").find(id), std::string::npos);
    EXPECT_EQ(read_file(copies[0]), damaged);

    start_host();
    auto sessions = host->call("list_sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].at("id"), id);
    EXPECT_EQ(kept_aside(), copies);
    EXPECT_EQ(read_file(copies[0]), damaged);
}

}  // namespace
}  // namespace orvanto::test
