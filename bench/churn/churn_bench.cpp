// Churn: what a stream kept for days goes through besides steady streaming. The test host as the
// application, the stand-in ffmpeg, one session with a direct and a proxied destination (so every
// start opens a tunnel listener): many start/stop cycles, then many rounds in which the running
// ffmpeg is killed and supervision restarts it. The application's threads, descriptors, children
// and memory must come back to their figures after a warm-up.
//
//   churn_bench [cycles = 1000] [crash rounds = 200] [testhost]

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "system/host_fixture.h"

using namespace orvanto::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr long RSS_TOLERANCE_KIB = 2048;
constexpr int WARM_UP_CYCLES = 20;

struct Figures {
    ProcessSample process;
    int children = 0;  // live ones
    int zombies = 0;   // ended but not reaped
};

int zombie_children(int parent) {
    int zombies = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        auto close = text.rfind(')');
        if (close == std::string::npos || close + 4 >= text.size()) continue;
        char state = text[close + 2];
        int ppid = std::atoi(text.c_str() + close + 4);
        zombies += state == 'Z' && ppid == parent;
    }
    return zombies;
}

// The application's threads by name, "name xN" each, to tell which kind came or went.
std::string thread_names(int pid) {
    std::map<std::string, int> names;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) ++names[name];
    }
    std::string text;
    for (const auto& [name, count] : names) text += (text.empty() ? "" : ", ") + name + " x" + std::to_string(count);
    return text;
}

Figures figures_of(int pid) {
    return Figures{sample_process(pid), int(children_of(pid, "").size()), zombie_children(pid)};
}

void print_row(const char* label, const Figures& f) {
    std::printf("%-28s %9ld %8d %5d %9d %8d\n", label, f.process.rss_kib, f.process.threads, f.process.descriptors,
                f.children, f.zombies);
    std::fflush(stdout);
}

// Gives ended readers and idle pool threads their time, then samples.
Figures settled(const TestHostProcess& host, const Figures& warm) {
    std::this_thread::sleep_for(1s);
    host.call("list_sessions");
    eventually(
        [&] {
            auto now = figures_of(host.pid());
            return now.process.threads <= warm.process.threads && now.process.descriptors <= warm.process.descriptors &&
                   now.children == 0 && now.zombies == 0;
        },
        30s, 500ms);
    return figures_of(host.pid());
}

void start_stop(const TestHostProcess& host, const std::string& id) {
    host.call("start_stream", {{"sessionId", id}});
    host.call("list_sessions");
    host.call("stop_stream", {{"sessionId", id}});
}

// Kills the running ffmpeg and waits until supervision has started another. False when it did not.
bool crash_and_restart(const TestHostProcess& host, const std::string& id) {
    host.call("start_stream", {{"sessionId", id}});
    ProcessInfo first;
    if (!eventually(
            [&] {
                auto now = children_of(host.pid());
                if (now.size() != 1) return false;
                first = now[0];
                return true;
            },
            5s, 20ms)) {
        return false;
    }
    ::kill(first.pid, SIGKILL);
    bool restarted = eventually(
        [&] {
            json session = host.call("get_session", {{"sessionId", id}});
            auto now = children_of(host.pid());
            return session.at("status") == "Streaming" && now.size() == 1 && now[0].pid != first.pid;
        },
        15s, 50ms);
    host.call("stop_stream", {{"sessionId", id}});
    return restarted;
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    const std::filesystem::path program = argc > 3 ? argv[3] : ORVANTO_TESTHOST;
    if (cycles < 0 || rounds < 0) return 2;

    // The host finds "ffmpeg" through PATH: the stand-in comes first.
    std::string path = std::string(ORVANTO_FAKE_FFMPEG_DIR) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ::setenv("PATH", path.c_str(), 1);

    TempDir home("orvanto-churn");
    auto script = home.path() / "stand-in-input.txt";
    std::ofstream(script)
        << "err frame=    1 fps=0.0 q=0.0 size=       0kB time=00:00:00.00 bitrate=N/A speed=   0x\nhang\n";
    TestHostProcess host(program, home.path());

    auto args = session_args("Churn", script, {"rtmp://127.0.0.1:1/live", "rtmp://127.0.0.1:2/live"}, {"a", "b"});
    args["streams"][1]["proxy"] = {{"kind", "http"}, {"host", "127.0.0.1"}, {"port", 9}};
    const std::string id = host.call("create_stream_session", args).get<std::string>();

    std::printf("%-28s %9s %8s %5s %9s %8s\n", "", "rss_kib", "threads", "fds", "children", "zombies");
    Figures idle = figures_of(host.pid());
    print_row("idle, nothing started", idle);

    // First use builds what lives until the process ends (the tunnels' runtime, pools).
    for (int i = 0; i < WARM_UP_CYCLES; ++i) start_stop(host, id);
    std::this_thread::sleep_for(12s);  // idle pool threads of the warm-up end
    host.call("list_sessions");
    Figures warm = figures_of(host.pid());
    print_row("warm (after 20 cycles)", warm);
    const std::string warm_threads = thread_names(host.pid());

    auto started = std::chrono::steady_clock::now();
    for (int i = 1; i <= cycles; ++i) {
        start_stop(host, id);
        if (i % 250 == 0 && i != cycles)
            print_row(("  after " + std::to_string(i) + " cycles").c_str(), figures_of(host.pid()));
    }
    double cycle_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    Figures after_cycles = settled(host, warm);
    print_row(("after " + std::to_string(cycles) + " start/stop").c_str(), after_cycles);

    started = std::chrono::steady_clock::now();
    int missed = 0;
    for (int r = 1; r <= rounds; ++r) {
        missed += !crash_and_restart(host, id);
        if (r % 50 == 0 && r != rounds)
            print_row(("  after " + std::to_string(r) + " rounds").c_str(), figures_of(host.pid()));
    }
    double round_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    Figures after_rounds = settled(host, warm);
    print_row(("after " + std::to_string(rounds) + " crash rounds").c_str(), after_rounds);

    std::printf("\n%d start/stop cycles in %.1f s; %d crash-and-restart rounds in %.1f s, %d without a restart\n",
                cycles, cycle_seconds, rounds, round_seconds, missed);
    bool steady = true;
    for (const Figures* end : {&after_cycles, &after_rounds}) {
        long rss_drift = end->process.rss_kib - warm.process.rss_kib;
        // Fewer threads than when warm is no leak: glib's idle "pool" thread ends by itself.
        steady = steady && end->process.threads <= warm.process.threads &&
                 end->process.descriptors <= warm.process.descriptors && end->children == 0 && end->zombies == 0 &&
                 rss_drift <= RSS_TOLERANCE_KIB;
    }
    std::printf(
        "threads %d -> %d -> %d, descriptors %d -> %d -> %d, children %d/%d, RSS drift %+ld / %+ld KiB (limit %ld)\n",
        warm.process.threads, after_cycles.process.threads, after_rounds.process.threads, warm.process.descriptors,
        after_cycles.process.descriptors, after_rounds.process.descriptors,
        after_cycles.children + after_cycles.zombies, after_rounds.children + after_rounds.zombies,
        after_cycles.process.rss_kib - warm.process.rss_kib, after_rounds.process.rss_kib - warm.process.rss_kib,
        RSS_TOLERANCE_KIB);
    std::string end_threads = thread_names(host.pid());
    if (end_threads != warm_threads)
        std::printf("threads when warm: %s\nthreads at the end: %s\n", warm_threads.c_str(), end_threads.c_str());
    std::printf("%s\n", steady && missed == 0 ? "steady: nothing leaked" : "LEAK or missed restarts");
    return steady && missed == 0 ? 0 : 1;
}
