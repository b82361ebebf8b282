// Costs of the store's hot paths: one log line appended to a full log (must not grow with the
// log), a list of all sessions (a deep copy under the lock) and a whole save (JSON, protection
// of every secret, atomic replace) for a growing number of sessions.
//
//   store_bench [sessions in the largest run, default 1000]
//
// Writes into a temporary folder; the secrets key is taken as the application would take it,
// so run it with HOME / XDG_CONFIG_HOME pointed at a scratch folder.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "streaming/store.h"

namespace {

using namespace orvanto::streaming;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

StreamSession make_session(int n) {
    StreamSession session;
    session.id = new_uuid_v4();
    session.name = "Stream " + std::to_string(n);
    session.video_source = {"/srv/videos/loop-" + std::to_string(n) + ".mp4", false, true};
    for (const char* platform : {"youtube", "twitch", "kick"}) {
        StreamConfig stream{
            new_uuid_v4(), platform, "live_0123456789abcdef", "rtmp://ingest.example/live", 4500, {}, {}};
        stream.proxy = ProxyConfig{"socks5", "127.0.0.1", 1080, "user", "password"};
        session.streams.push_back(stream);
    }
    return session;
}

}  // namespace

int main(int argc, char** argv) {
    int largest = argc > 1 ? std::atoi(argv[1]) : 1000;
    auto folder = std::filesystem::temp_directory_path() / ("orvanto-store-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);

    AppState state = create_app_state();
    {
        const int appends = 1'000'000;
        auto start = Clock::now();
        for (int i = 0; i < appends; ++i) append_log(*state.logs, "s", "frame=  100 fps= 30 q=28.0 size=  1024kB");
        std::printf("append_log, log held at %zu lines: %.1f ns per line\n", MAX_LOG_LINES,
                    seconds_since(start) * 1e9 / appends);
    }

    load_sessions(state, folder / "sessions.json");
    int count = 0;
    for (int target = 10; target <= largest; target *= 10) {
        state.sessions->with([&](SessionMap& map) {
            while (count < target) {
                auto session = make_session(count++);
                map.emplace(session.id, session);
            }
        });
        const int rounds = target >= 1000 ? 5 : 20;
        auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) save_sessions(*state.sessions, *state.sessions_file);
        double save = seconds_since(start) / rounds;
        start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            auto copies = state.sessions->with([](SessionMap& map) {
                std::vector<StreamSession> out;
                for (const auto& [id, session] : map) out.push_back(clone_stream_session(session));
                return out;
            });
        }
        double copy = seconds_since(start) / rounds;
        std::printf("%5d sessions: save %.2f ms, copy under the lock %.3f ms, file %ju bytes\n", target, save * 1e3,
                    copy * 1e3, static_cast<std::uintmax_t>(std::filesystem::file_size(folder / "sessions.json")));
    }
    std::filesystem::remove_all(folder);
}
