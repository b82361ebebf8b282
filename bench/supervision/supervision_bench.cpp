// One supervision pass in its common case (nothing ended) with 1,000 sessions and 50 running
// children, and collect_sessions (the page's list request: a pass, then a deep copy of every
// session) on top of it. Goal: under 1 ms per pass.
//
//   supervision_bench [passes, default 20000]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "platform/process.h"
#include "streaming/store.h"
#include "streaming/supervision.h"

namespace {

using namespace orvanto::streaming;
using Clock = std::chrono::steady_clock;

// Sizes the common case: SESSIONS sessions sit in the map, and the first RUNNING of them (in the
// order their ids were pushed into ids) get a live child and the streaming status.
constexpr int SESSIONS = 1000;
constexpr int RUNNING = 50;

StreamSession make_session(int n) {
    StreamSession session;
    session.id = new_uuid_v4();
    session.name = "Stream " + std::to_string(n);
    session.video_source = {"/srv/videos/loop-" + std::to_string(n) + ".mp4", false, true};
    for (const char* platform : {"youtube", "twitch", "kick"}) {
        StreamConfig stream{
            new_uuid_v4(), platform, "live_0123456789abcdef", "rtmp://127.0.0.1:1935/live", 4500, {}, {}};
        stream.proxy = ProxyConfig{"socks5", "127.0.0.1", 1080, "user", "password"};
        session.streams.push_back(stream);
    }
    return session;
}

// Times each call of body on its own in microseconds, sorts the list and prints mean, median, p99
// and max. With runs = 200 the median is element 100 and p99 is element 198. runs must be
// positive, since micros[0] is always read.
template <typename Body>
void measure(const char* what, int runs, Body body) {
    std::vector<double> micros;
    micros.reserve(runs);
    for (int run = 0; run < runs; ++run) {
        auto start = Clock::now();
        body();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    double total = 0;
    for (double m : micros) total += m;
    std::printf("%-44s mean %8.1f us   median %8.1f us   p99 %8.1f us   max %8.1f us\n", what, total / runs,
                micros[runs / 2], micros[runs * 99 / 100], micros.back());
}

}  // namespace

int main(int argc, char** argv) {
    // As the application does at start.
    orvanto::platform::keep_freed_memory_for_reuse();
    int passes = argc > 1 ? std::atoi(argv[1]) : 20000;
    AppState state = create_app_state();  // no sessions file: nothing is ever saved

    std::vector<std::string> ids;
    state.sessions->with([&](SessionMap& sessions) {
        for (int n = 0; n < SESSIONS; ++n) {
            StreamSession session = make_session(n);
            ids.push_back(session.id);
            sessions.emplace(session.id, std::move(session));
        }
    });
    // Each child sleeps an hour and is stored in the processes map under its session's id. That
    // session is also marked streaming, so a pass finds a running child for each of the first
    // RUNNING sessions.
    for (int n = 0; n < RUNNING; ++n) {
        auto child = orvanto::platform::spawn_process({"sleep", {"3600"}});
        if (!child) {
            std::fprintf(stderr, "cannot start a child: %s\n", child.error().c_str());
            return 1;
        }
        state.processes->with([&](ProcessMap& processes) { processes.emplace(ids[n], std::move(*child)); });
        state.sessions->with([&](SessionMap& sessions) { sessions.at(ids[n]).status = StreamStatus::streaming(); });
    }

    std::printf("%d sessions, %d running children, %d passes\n", SESSIONS, RUNNING, passes);
    measure("supervise_sessions (nothing ended)", passes, [&] { supervise_sessions(state); });
    // Runs a tenth as often as the bare pass, since each call also deep-copies all SESSIONS
    // sessions. The size check uses the result and aborts if the list is not the full set.
    measure("collect_sessions (pass + copy of every one)", passes / 10, [&] {
        auto copies = collect_sessions(state);
        if (copies.size() != SESSIONS) std::abort();
    });
    // A map smaller than RUNNING is reported as a child having ended, because some passes then did
    // not measure the nothing-ended case the figures claim.
    if (state.processes->with([](ProcessMap& processes) { return processes.size(); }) != RUNNING) {
        std::fprintf(stderr, "a child ended during the run\n");
        return 1;
    }
    state.processes->with([](ProcessMap& processes) { processes.clear(); });
    return 0;
}
