// What the engine costs beside ffmpeg: the CPU time of this process (reader threads, the list
// request's supervision pass and copies every three seconds, as the page polls) over a window of
// three sessions streaming a 720p clip to nginx-rtmp on loopback, as a share of the CPU time of
// their three ffmpeg processes over the same window. Goal: under 0.2%, and the same with other
// connections open on the machine.
//
//   engine_cpu_bench [window in seconds, default 60] [other connections, default 2000]
//
// Measures one window with the sessions alone, then one with that many other TCP connections
// open on loopback (this program holds both ends; they carry nothing).

#include <sys/resource.h>

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "streaming/runner.h"
#include "streaming/store.h"
#include "support/nginx_rtmp.h"
#include "support/peer.h"

namespace {

using namespace orvanto::streaming;
using namespace std::chrono_literals;

// utime + stime of a whole process from /proc, in clock ticks (USER_HZ, 100 per second).
double process_cpu_seconds(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string text;
    std::getline(in, text);
    // The process name in the stat line can hold spaces and parentheses, so fields are taken after
    // the last ')'; the +2 skips ") ", which makes the first field read the state, field 3 in
    // proc(5) numbering, where index starts.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        // Fields 14 and 15 are utime and stime; the loop stops at 15, so the rest of the line is
        // never parsed.
        if (index == 14) utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / 100.0;
}

// std::clock is the processor time of this whole process, all its threads together, so reader
// threads and the supervision pass are counted alike.
double own_cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Idle loopback connections, both ends held here, closed when dropped.
struct IdleConnections {
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> ends;

    // Each connection costs two descriptors, both ends, plus 256 spare for the engine and ffmpeg
    // pipes: 2000 connections need 4256. The soft limit is raised only up to the hard limit.
    explicit IdleConnections(int count) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        const rlim_t needed = static_cast<rlim_t>(count) * 2 + 256;
        if (limit.rlim_cur < needed) {
            limit.rlim_cur = std::min(needed, limit.rlim_max);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        // Port 0 lets the kernel choose a free loopback port; the endpoint is read back for each
        // connect.
        asio::ip::tcp::acceptor listener(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
        for (int n = 0; n < count; ++n) {
            asio::ip::tcp::socket client(io);
            // The blocking connect completes through the listen backlog before accept runs, so
            // connecting and accepting one pair at a time never leaves more than one connection
            // pending.
            client.connect(listener.local_endpoint());
            ends.push_back(std::move(client));
            ends.push_back(listener.accept());
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    int window = argc > 1 ? std::atoi(argv[1]) : 60;
    int other_connections = argc > 2 ? std::atoi(argv[2]) : 2000;
    orvanto::test::TempDir folder("orvanto-engine-cpu");
    auto clip = folder.path() / "clip.mp4";
    // A ten-second 720p, 30 fps test pattern with a 440 Hz tone, encoded with x264 and AAC, gives
    // every session the same clip.
    auto made = orvanto::platform::run_to_completion({"ffmpeg",
                                                      {"-v",
                                                       "error",
                                                       "-y",
                                                       "-f",
                                                       "lavfi",
                                                       "-i",
                                                       "testsrc2=size=1280x720:rate=30",
                                                       "-f",
                                                       "lavfi",
                                                       "-i",
                                                       "sine=frequency=440:sample_rate=44100",
                                                       "-t",
                                                       "10",
                                                       "-c:v",
                                                       "libx264",
                                                       "-preset",
                                                       "veryfast",
                                                       "-c:a",
                                                       "aac",
                                                       "-shortest",
                                                       clip.string()}});
    if (!made || made->exit_code != 0) {
        std::fprintf(stderr, "cannot make the clip\n");
        return 1;
    }
    orvanto::test::NginxRtmp nginx;

    AppState state = create_app_state();
    std::vector<std::string> ids;
    for (int n = 1; n <= 3; ++n) {
        StreamSession session;
        session.id = new_uuid_v4();
        session.name = "Stream " + std::to_string(n);
        // The clip, not a folder, looped, so a ten-second clip keeps streaming through a window of
        // a minute or more.
        session.video_source = {clip, false, true};
        session.streams.push_back({"d" + std::to_string(n),
                                   "custom",
                                   "bench-key-" + std::to_string(n),
                                   nginx.application_url(),
                                   2500,
                                   {},
                                   {}});
        ids.push_back(session.id);
        // Sessions go into the store under its lock, through with, before start_all_sessions reads
        // them.
        state.sessions->with([&](SessionMap& sessions) { sessions.emplace(session.id, session); });
    }
    // Any session that fails to start ends the run with exit code 1, before anything is measured.
    for (const auto& outcome : start_all_sessions(state)) {
        if (!outcome.ok) {
            std::fprintf(stderr, "start failed: %s\n", outcome.error->c_str());
            return 1;
        }
    }
    std::vector<std::string> pids;
    // The ffmpeg pids are read once after starting; the CPU figures later follow exactly these
    // processes.
    state.processes->with([&](ProcessMap& processes) {
        for (auto& [id, child] : processes) pids.push_back(std::to_string(child.pid()));
    });
    std::this_thread::sleep_for(5s);  // past ffmpeg's start-up

    auto ffmpeg_cpu = [&] {
        double total = 0;
        for (const auto& pid : pids) total += process_cpu_seconds(pid);
        return total;
    };
    // Each window does what the page does while open: every 3 s a collect_sessions pass and a read
    // of every session's log, with both processes' CPU read before and after.
    auto measure = [&](const char* label) {
        double own_before = own_cpu_seconds(), ffmpeg_before = ffmpeg_cpu();
        auto start = std::chrono::steady_clock::now();
        std::uint64_t frames_before = 0, frames_after = 0;
        for (auto& s : collect_sessions(state)) frames_before += s.stats.frames;
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(window)) {
            std::this_thread::sleep_for(3s);
            (void)collect_sessions(state);
            for (const auto& id : ids) (void)read_session_log(state, id);
        }
        double own = own_cpu_seconds() - own_before, ffmpeg = ffmpeg_cpu() - ffmpeg_before;
        float bitrate = 0;
        for (auto& s : collect_sessions(state)) {
            frames_after += s.stats.frames;
            // Each session's figure is divided by 3, so the sum is the mean bitrate of the three.
            bitrate += s.stats.bitrate_kbps / 3.0f;
            if (s.status != StreamStatus::streaming()) std::fprintf(stderr, "a session is no longer streaming\n");
        }
        std::printf("%s: window %d s, 3 sessions, %llu frames sent, bitrate figure %.0f kbit/s\n", label, window,
                    static_cast<unsigned long long>(frames_after - frames_before), bitrate);
        // The share is this process's CPU over the ffmpegs' CPU: 0.06 s against 60 s prints
        // 0.100%.
        std::printf("  application CPU %.3f s, ffmpeg CPU %.2f s, share %.3f%%\n", own, ffmpeg, 100.0 * own / ffmpeg);
        std::fflush(stdout);
    };
    measure("sessions alone");
    if (other_connections > 0) {
        // The connections live only in this block, so they are open for the second window alone
        // and closed when it ends.
        IdleConnections idle(other_connections);
        const std::string label = std::to_string(other_connections) + " other connections on loopback";
        measure(label.c_str());
    }
    (void)stop_all_sessions(state);
    return 0;
}
