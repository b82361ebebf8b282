// What a folder session costs ffmpeg as the folder grows: the command line opens every file of
// the folder as an input at once. For each number of files, one session plays a folder of short
// 720p clips through to its end, streaming to nginx-rtmp on loopback through the engine (the real
// command line, looping off). Taken from /proc while it plays: ffmpeg's most threads, its peak
// RSS, its largest PSS and its CPU (share of one core); and the time to its first output, and its
// speed: the output time sent from the first progress block that had any to ffmpeg's end, over
// the time that took (1 is real time).
//
//   folder_bench [clip seconds, default 4] [file counts, default 1,5,10,20,40,60]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/process.h"
#include "streaming/runner.h"
#include "streaming/store.h"
#include "support/nginx_rtmp.h"
#include "support/peer.h"

namespace {

using namespace orvanto::streaming;
using namespace std::chrono_literals;

// A field of /proc/<pid>/status or smaps_rollup such as "VmHWM:" in kB (or a plain count).
long long proc_field(const std::string& file, const std::string& name) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name, 0) == 0) return std::atoll(line.c_str() + name.size());
    }
    return -1;
}

std::vector<int> parse_counts(const char* text) {
    std::vector<int> counts;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) counts.push_back(std::atoi(item.c_str()));
    return counts;
}

// utime + stime of a process, in seconds.
double cpu_seconds(const std::string& proc) {
    std::ifstream in(proc + "/stat");
    std::string text;
    std::getline(in, text);
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index == 14 || index == 15) ticks += std::stoull(field);
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// The session after a supervision pass, as a list request sees it.
StreamSession look_up(AppState& state, const std::string& id) {
    for (auto& session : collect_sessions(state)) {
        if (session.id == id) return session;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const int clip_seconds = argc > 1 ? std::atoi(argv[1]) : 4;
    const std::vector<int> counts = parse_counts(argc > 2 ? argv[2] : "1,5,10,20,40,60");
    int most = 0;
    for (int count : counts) most = std::max(most, count);

    // The folders hold links to one clip; ffmpeg opens and decodes each name as an input of its own.
    orvanto::test::TempDir media("orvanto-folder-bench");
    const auto clip = media.path() / "clip.mp4";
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
                                                       std::to_string(clip_seconds),
                                                       "-c:v",
                                                       "libx264",
                                                       "-preset",
                                                       "veryfast",
                                                       "-b:v",
                                                       "3000k",
                                                       "-g",
                                                       "60",
                                                       "-c:a",
                                                       "aac",
                                                       "-shortest",
                                                       clip.string()}});
    if (!made || made->exit_code != 0) {
        std::fprintf(stderr, "cannot make the clip\n");
        return 1;
    }
    orvanto::test::NginxRtmp nginx;
    std::printf("720p clips of %d s, %u cores, load average %.1f at the start\n", clip_seconds,
                std::thread::hardware_concurrency(), load_average());
    std::printf("%6s %8s %12s %8s %7s %12s %7s\n", "files", "threads", "peak RSS MB", "PSS MB", "CPU %", "first out s",
                "speed");
    std::fflush(stdout);

    for (int count : counts) {
        const auto folder = media.path() / ("folder-" + std::to_string(count));
        std::filesystem::create_directory(folder);
        for (int n = 0; n < count; ++n) {
            char name[32];
            std::snprintf(name, sizeof name, "clip%03d.mp4", n);
            std::filesystem::create_hard_link(clip, folder / name);
        }
        AppState state = create_app_state();
        StreamSession session;
        session.id = new_uuid_v4();
        session.name = "Folder " + std::to_string(count);
        session.video_source = {folder, true, false};
        session.streams.push_back(
            {"d", "custom", "folder-" + std::to_string(count), nginx.application_url(), {}, {}, {}});
        state.sessions->with([&](SessionMap& sessions) { sessions.emplace(session.id, session); });
        if (auto started = start_session(state, session.id); !started.ok()) {
            std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
            return 1;
        }
        int pid = 0;
        state.processes->with([&](ProcessMap& processes) { pid = processes.begin()->second.pid(); });
        const std::string proc = "/proc/" + std::to_string(pid);

        long long threads = 0, peak_rss = 0, pss = 0;
        double cpu = 0;
        auto sample = [&] {
            threads = std::max(threads, proc_field(proc + "/status", "Threads:"));
            peak_rss = std::max(peak_rss, proc_field(proc + "/status", "VmHWM:"));
            pss = std::max(pss, proc_field(proc + "/smaps_rollup", "Pss:"));
            cpu = std::max(cpu, cpu_seconds(proc));
        };
        using Clock = std::chrono::steady_clock;
        const auto launched = Clock::now();
        const auto limit = launched + std::chrono::seconds(60 + 3 * clip_seconds * count);
        auto sampled = launched;
        std::optional<Clock::time_point> first_output;
        float first_output_time = 0;
        StreamSession now = look_up(state, session.id);
        while (now.status == StreamStatus::streaming() && Clock::now() < limit) {
            if (!first_output && now.stats.time_s > 0) {
                first_output = Clock::now();
                first_output_time = now.stats.time_s;
            }
            if (Clock::now() - sampled >= 1s) {
                sample();
                sampled = Clock::now();
            }
            std::this_thread::sleep_for(100ms);
            now = look_up(state, session.id);
        }
        const auto ended = Clock::now();
        const bool played_through = now.status == StreamStatus::idle();
        if (!played_through) (void)stop_session(state, session.id);
        const double playing = first_output ? std::chrono::duration<double>(ended - *first_output).count() : 0;
        const double whole = std::chrono::duration<double>(sampled - launched).count();

        std::printf("%6d %8lld %12.0f %8.0f %7.0f %12.1f %7.2f%s\n", count, threads, peak_rss / 1024.0, pss / 1024.0,
                    whole > 0 ? 100.0 * cpu / whole : 0.0,
                    first_output ? std::chrono::duration<double>(*first_output - launched).count() : -1.0,
                    playing > 0 ? (now.stats.time_s - first_output_time) / playing : 0.0,
                    played_through ? "" : "  (did not play through)");
        std::fflush(stdout);
    }
    return 0;
}
