// Whole-system figures with the test host as the application:
//   - start-up: from spawning the host to its first answered list_sessions (empty, and with a
//     file of 1,000 sessions);
//   - list_sessions latency over loopback HTTP with 1,000 sessions;
//   - the application's CPU beside its ffmpeg children's while sessions stream, with the page's poll;
//   - one encode for three destinations (the tee output) against three ffmpeg processes with one
//     destination each, same clip and command line otherwise: CPU ratio.
//
//   system_bench <testhost> [stream seconds = 60]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "streaming/ffmpeg_command.h"
#include "support/nginx_rtmp.h"
#include "system/host_fixture.h"

// posix_spawnp takes the environment to hand each child; the children get this process's,
// including the HOME settings main makes.
extern char** environ;

using namespace orvanto::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Median, 95th percentile and maximum of a set of timings; all stay zero when there were none.
struct Spread {
    double median = 0, p95 = 0, max = 0;
};

// Sorts its own copy. The p95 index is clamped to the last element: with 10 values it is min(9, 9)
// = 9, with 200 values it is 190. For an even count the median is the upper middle, index 5 of 10.
Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    Spread s;
    if (values.empty()) return s;
    s.median = values[values.size() / 2];
    s.p95 = values[std::min(values.size() - 1, values.size() * 95 / 100)];
    s.max = values.back();
    return s;
}

// Sessions in the file form, keys in clear (an existing file's plain values are read).
void write_sessions_file(const std::filesystem::path& home, int count, const std::filesystem::path& clip) {
    // Writes into the host's data folder for this home, so a host started with the same home finds
    // the file at start.
    auto folder = TestHostProcess::data_folder(home);
    std::filesystem::create_directories(folder);
    ordered_json list = ordered_json::array();
    for (int n = 0; n < count; ++n) {
        ordered_json streams = ordered_json::array();
        // Three destinations per session whose ids d0 to d2 repeat in every session; only the
        // stream keys differ.
        for (int d = 0; d < 3; ++d) {
            streams.push_back({{"id", "d" + std::to_string(d)},
                               {"platform", "custom"},
                               {"stream_key", "key-" + std::to_string(n) + "-" + std::to_string(d)},
                               {"rtmp_url", "rtmp://127.0.0.1:1935/live"},
                               {"bitrate", 4500},
                               {"orientation", nullptr},
                               {"proxy", nullptr}});
        }
        char id[40];
        // Builds a fixed-form id from the counter: n = 7 ends in 000000000007, so each session
        // gets a distinct id.
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
        list.push_back({{"id", id},
                        {"name", "Stream " + std::to_string(n + 1)},
                        {"video_source", {{"path", clip.string()}, {"is_folder", false}, {"loop_enabled", true}}},
                        {"streams", streams},
                        {"status", "Idle"},
                        {"auto_reconnect", true},
                        {"encoder", "x264"}});
    }
    std::ofstream(folder / "sessions.json", std::ios::binary) << list.dump(2);
}

// For 0 and then 1000 sessions, ten runs each with a fresh home. The clock covers spawning the
// host up to its first list_sessions answer. A run whose answer is not 200, or lists a different
// number of sessions, is left out, so the printed run count can be below ten.
void bench_startup(const std::filesystem::path& program, const std::filesystem::path& clip) {
    for (int sessions : {0, 1000}) {
        std::vector<double> times;
        for (int run = 0; run < 10; ++run) {
            TempDir home("orvanto-bench-start");
            if (sessions > 0) write_sessions_file(home.path(), sessions, clip);
            auto start = Clock::now();
            TestHostProcess host(program, home.path());
            auto answer = host.invoke("list_sessions");
            double elapsed = ms_since(start);
            if (answer.status != 200 || json::parse(answer.body).size() != static_cast<std::size_t>(sessions)) {
                std::fprintf(stderr, "start-up run %d: unexpected answer %d\n", run, answer.status);
                continue;
            }
            times.push_back(elapsed);
        }
        auto s = spread(times);
        std::printf(
            "start-up to first list_sessions, %4d sessions in the file: median %.1f ms, max %.1f ms (%zu runs)\n",
            sessions, s.median, s.max, times.size());
    }
}

void bench_list_latency(const std::filesystem::path& program, const std::filesystem::path& clip) {
    TempDir home("orvanto-bench-list");
    write_sessions_file(home.path(), 1000, clip);
    TestHostProcess host(program, home.path());
    std::vector<double> times;
    std::size_t bytes = 0;
    // Five untimed calls first, then 200 timed ones; bytes keeps the size of the last body.
    for (int i = 0; i < 5; ++i) host.invoke("list_sessions");  // warm
    for (int i = 0; i < 200; ++i) {
        auto start = Clock::now();
        auto answer = host.invoke("list_sessions");
        times.push_back(ms_since(start));
        bytes = answer.body.size();
    }
    auto s = spread(times);
    std::printf(
        "list_sessions, 1000 sessions x 3 destinations (%zu bytes): median %.2f ms, p95 %.2f ms, max %.2f ms "
        "(200 calls over loopback HTTP)\n",
        bytes, s.median, s.p95, s.max);
}

// Three sessions with three destinations each on the local ingest. The host's children are listed
// once, and that same list is read for CPU at the start and at the end. A child started later is
// therefore not counted.
void bench_streaming_cpu(const std::filesystem::path& program, const std::filesystem::path& clip, int seconds) {
    NginxRtmp ingest;
    TempDir home("orvanto-bench-cpu");
    TestHostProcess host(program, home.path());
    const int sessions = 3;
    for (int s = 0; s < sessions; ++s) {
        std::vector<std::string> urls(3, ingest.application_url()), keys;
        for (int d = 0; d < 3; ++d) keys.push_back("cpu-" + std::to_string(s) + "-" + std::to_string(d));
        host.call("create_stream_session", session_args("Cpu " + std::to_string(s), clip, urls, keys));
    }
    host.call("start_all_streams");
    // Gives the host time to start its children before they are listed.
    std::this_thread::sleep_for(3s);
    auto children = children_of(host.pid());
    double host_before = sample_process(host.pid()).cpu_seconds, ffmpeg_before = 0;
    for (const auto& child : children) ffmpeg_before += sample_process(child.pid).cpu_seconds;
    auto start = Clock::now();
    // Polls every 3 s like the page until seconds have passed. wall is the measured time, which
    // can exceed seconds by up to one sleep.
    while (ms_since(start) < seconds * 1000.0) {
        host.call("list_sessions");
        std::this_thread::sleep_for(3s);
    }
    double wall = ms_since(start) / 1000;
    // ffmpeg_cpu starts at minus the first readings, so adding the end readings leaves the
    // difference: 4.0 s before and 64.0 s after gives 60.0 s.
    double host_cpu = sample_process(host.pid()).cpu_seconds - host_before, ffmpeg_cpu = -ffmpeg_before;
    for (const auto& child : children) ffmpeg_cpu += sample_process(child.pid).cpu_seconds;
    std::printf(
        "CPU while %d sessions x 3 destinations stream for %.0f s (poll every 3 s): application %.2f s "
        "(%.2f%% of a core), ffmpeg %.2f s (%.1f%% of a core), application/ffmpeg %.4f\n",
        sessions, wall, host_cpu, 100 * host_cpu / wall, ffmpeg_cpu, 100 * ffmpeg_cpu / wall,
        ffmpeg_cpu > 0 ? host_cpu / ffmpeg_cpu : 0.0);
    host.call("stop_all_streams");
}

// Runs every command line at once to its end and answers the CPU seconds of them all.
double run_to_end(const std::vector<orvanto::platform::ProcessSpec>& specs) {
    // All three standard streams of every child are opened on /dev/null, so no child output
    // reaches this program's terminal.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<pid_t> pids;
    // Builds argv from the program path and its arguments. raw points into argv's strings, which
    // stay alive until the spawn call in the same loop body is done.
    for (const auto& spec : specs) {
        std::vector<std::string> argv{spec.program.string()};
        argv.insert(argv.end(), spec.args.begin(), spec.args.end());
        std::vector<char*> raw;
        for (auto& arg : argv) raw.push_back(arg.data());
        raw.push_back(nullptr);
        pid_t pid = 0;
        // A spec that fails to spawn is skipped and adds no CPU.
        if (posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ) == 0) pids.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    double cpu = 0;
    for (pid_t pid : pids) {
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        // wait4 blocks until that child ends and fills in its rusage, and user and system time are
        // added: 2 s 500000 us user plus 0 s 250000 us system gives 2.75.
        cpu +=
            usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    }
    return cpu;
}

// Each round runs one ffmpeg with three destinations, then three ffmpeg with one each, all started
// together. Keys are tagged by round so no two runs share one. The printed figures are per-round
// averages and their ratio.
void bench_tee_against_separate(const std::filesystem::path& clip) {
    using namespace orvanto::streaming;
    NginxRtmp ingest;
    auto session_for = [&](const std::vector<std::string>& keys) {
        StreamSession session;
        session.id = "bench";
        session.name = "bench";
        session.video_source = {clip, false, false};  // no loop: ffmpeg ends with the clip
        for (const auto& key : keys)
            session.streams.push_back({key, "custom", key, ingest.application_url(), 300, {}, {}});
        auto command = build_ffmpeg_command(session);
        if (!command) {
            std::fprintf(stderr, "command line: %s\n", command.error().c_str());
            // A command that cannot be built ends the whole program, not just this part.
            std::exit(1);
        }
        // Only the process spec of the built command is used.
        return command->process;
    };
    double tee = 0, separate = 0;
    const int rounds = 2;
    for (int round = 0; round < rounds; ++round) {
        std::string tag = std::to_string(round);
        tee += run_to_end({session_for({"tee-a" + tag, "tee-b" + tag, "tee-c" + tag})});
        separate +=
            run_to_end({session_for({"one-a" + tag}), session_for({"one-b" + tag}), session_for({"one-c" + tag})});
    }
    std::printf(
        "one encode for 3 destinations: %.2f s CPU per run; 3 ffmpeg with 1 destination each: %.2f s CPU; "
        "ratio separate/tee %.2f (%d runs of the clip each)\n",
        tee / rounds, separate / rounds, tee > 0 ? separate / tee : 0.0, rounds);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: system_bench <testhost> [stream seconds]\n");
        return 2;
    }
    const std::filesystem::path program = argv[1];
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    TempDir media("orvanto-bench-media");
    auto clip = make_test_clip(media.path(), 10);
    // The command builder's side of the tee comparison seals nothing, but keep away from the
    // real user's folders all the same.
    setenv("HOME", media.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", media.path().c_str(), 1);
    setenv("XDG_DATA_HOME", media.path().c_str(), 1);

    // The three host-based parts each start their own host in a fresh temporary home, so no part
    // sees another's sessions.
    bench_startup(program, clip);
    bench_list_latency(program, clip);
    bench_streaming_cpu(program, clip, seconds);
    bench_tee_against_separate(clip);
    return 0;
}
