// One run of the application's store in a process of its own, so that each run looks up its
// protection key afresh under the per-user folders its environment names. Used by
// store_secrets_test.
//
//   secrets_driver <data folder> <report file> [<name> <stream key> <proxy password>]...
//
// Loads the sessions file of the folder, writes one line per loaded session to the report
// ("name<TAB>stream key<TAB>password", a secret that cannot be read shown as "<unreadable>"),
// and, for each session holding such a secret, "name<TAB>what its start answers" to
// <report file>.refusals; then creates a session with each given name and secrets, each create
// saving the file.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "streaming/runner.h"
#include "streaming/store.h"

using namespace orvanto::streaming;

int main(int argc, char** argv) {
    if (argc < 3 || (argc - 3) % 3 != 0) {
        std::fprintf(stderr, "usage: %s <data folder> <report file> [<name> <stream key> <proxy password>]...\n",
                     argv[0]);
        return 2;
    }
    std::filesystem::path folder = argv[1];
    AppState state = create_app_state();
    load_sessions(state, folder / "sessions.json");

    auto sessions = collect_sessions(state);
    std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::ofstream report(argv[2], std::ios::binary);
    for (const auto& session : sessions) {
        for (const auto& stream : session.streams) {
            std::string password = "<none>";
            if (stream.proxy && stream.proxy->unreadable_password) password = "<unreadable>";
            else if (stream.proxy && stream.proxy->password) password = *stream.proxy->password;
            report << session.name << '\t' << (stream.unreadable_stream_key ? "<unreadable>" : stream.stream_key)
                   << '\t' << password << '\n';
        }
    }
    report.close();

    std::ofstream refusals(std::string(argv[2]) + ".refusals", std::ios::binary);
    for (const auto& session : sessions) {
        bool unreadable = std::any_of(session.streams.begin(), session.streams.end(),
                                      [](const auto& stream) { return has_unreadable_secret(stream); });
        if (!unreadable) continue;
        auto started = start_session(state, session.id);
        refusals << session.name << '\t' << (started ? std::string("started") : started.error()) << '\n';
    }
    refusals.close();

    for (int next = 3; next + 2 < argc; next += 3) {
        auto clip = folder.parent_path() / "clip.mp4";
        if (!std::filesystem::exists(clip)) std::ofstream(clip) << "not really a video";
        StreamConfig destination{"d1",
                                 "custom",
                                 argv[next + 1],
                                 "rtmp://127.0.0.1/live",
                                 std::nullopt,
                                 std::nullopt,
                                 ProxyConfig{"http", "127.0.0.1", 3128, "user", std::string(argv[next + 2])}};
        auto id =
            create_session(state, std::string(argv[next]), VideoSource{clip, false, true}, {destination}, std::nullopt);
        if (!id) {
            std::fprintf(stderr, "create failed: %s\n", id.error().c_str());
            return 1;
        }
    }
    return 0;
}
