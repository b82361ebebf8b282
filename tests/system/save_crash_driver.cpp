// Creates and renames sessions without pause, so that the sessions file is rewritten all the
// time, until it is killed. Used by save_crash_test.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "streaming/store.h"

using namespace orvanto::streaming;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <data folder>\n", argv[0]);
        return 2;
    }
    std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    std::filesystem::path clip = folder / "clip.mp4";
    // The clip needs only to exist as a path for the sessions; its content is never played here.
    if (!std::filesystem::exists(clip)) std::ofstream(clip) << "not really a video";

    AppState state = create_app_state();
    load_sessions(state, folder / "sessions.json");
    StreamConfig destination;
    destination.id = "d1";
    destination.platform = "custom";
    destination.stream_key = "secret-key";
    destination.rtmp_url = "rtmp://127.0.0.1/live";
    // The test polls the log for "ready", so the kills start only after the saved file has been
    // loaded and the save loop is about to begin.
    std::puts("ready");
    std::fflush(stdout);
    for (unsigned round = 0;; ++round) {
        auto id = create_session(state, "Stream " + std::to_string(round), VideoSource{clip, false, true},
                                 {destination}, std::nullopt);
        // The name holds a quote and a newline, so each save must escape both for the file to stay
        // parseable.
        if (id) (void)set_session_name(state, *id, "Renamed \"" + std::to_string(round) + "\"\n");
        // Rounds 49, 99, 149 and so on remove every session, which keeps the file from growing
        // without bound.
        if (round % 50 == 49) {
            for (const auto& session : collect_sessions(state)) (void)remove_session(state, session.id);
        }
    }
}
