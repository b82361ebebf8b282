#pragma once

// Shared by the runner and supervision tests: an AppState with a sessions file in a temporary
// folder, and the stand-in ffmpeg first on PATH (no side-car sits beside the test binaries, so
// resolve_ffmpeg_path() answers the bare name and the lookup finds the stand-in).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "streaming/app_state.h"
#include "streaming/records.h"
#include "support/peer.h"

namespace orvanto::streaming::test {

inline bool process_ended(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Counts aborts, standing in for a tunnel's listener task.
struct CountingTask : proxy_tunnel::TaskHandle {
    std::atomic<int> aborts{0};
    void abort() override { ++aborts; }
};

class EngineTest : public ::testing::Test {
public:
    orvanto::test::TempDir folder{"orvanto-engine"};
    AppState state{std::make_shared<Guarded<SessionMap>>(), std::make_shared<Guarded<ProcessMap>>(),
                   std::make_shared<Guarded<TunnelMap>>(), std::make_shared<Guarded<LogMap>>(),
                   std::make_shared<Guarded<std::optional<std::filesystem::path>>>()};
    std::string saved_path;

    void SetUp() override {
        const char* path = std::getenv("PATH");
        saved_path = path ? path : "";
        use_stand_in_ffmpeg(true);
        state.sessions_file->with([&](auto& file) { file = sessions_file(); });
    }

    void TearDown() override {
        // No child of a test may outlive it.
        state.processes->with([](ProcessMap& processes) { processes.clear(); });
        ::setenv("PATH", saved_path.c_str(), 1);
    }

    void use_stand_in_ffmpeg(bool on) {
        std::string path = on ? std::string(ORVANTO_FAKE_FFMPEG_DIR) + ":" + saved_path : folder.path().string();
        ::setenv("PATH", path.c_str(), 1);
    }

    std::filesystem::path sessions_file() const { return folder.path() / "sessions.json"; }

    // A file source whose "video" is the stand-in's script.
    std::filesystem::path script(const std::string& name, const std::string& text) {
        auto path = folder.path() / name;
        std::ofstream(path) << text;
        return path;
    }

    StreamSession add_session(const std::string& id, const std::string& script_text, bool auto_reconnect = true) {
        StreamSession session;
        session.id = id;
        session.name = "Stream " + id;
        session.video_source.path = script(id + ".script", script_text);
        session.auto_reconnect = auto_reconnect;
        StreamConfig destination;
        destination.id = "d1";
        destination.platform = "custom";
        destination.stream_key = "secret-key-" + id;
        destination.rtmp_url = "rtmp://127.0.0.1:9/live";
        session.streams.push_back(destination);
        state.sessions->with([&](SessionMap& sessions) { sessions.insert_or_assign(id, session); });
        return session;
    }

    StreamSession session(const std::string& id) {
        return state.sessions->with([&](SessionMap& sessions) { return sessions.at(id); });
    }

    template <typename F>
    void change_session(const std::string& id, F change) {
        state.sessions->with([&](SessionMap& sessions) { change(sessions.at(id)); });
    }

    std::vector<std::string> log(const std::string& id) {
        return state.logs->with([&](LogMap& logs) {
            auto found = logs.find(id);
            return found == logs.end() ? std::vector<std::string>()
                                       : std::vector<std::string>(found->second.begin(), found->second.end());
        });
    }

    int child_pid(const std::string& id) {
        return state.processes->with([&](ProcessMap& processes) {
            auto found = processes.find(id);
            return found == processes.end() ? -1 : found->second.pid();
        });
    }

    std::size_t process_count() {
        return state.processes->with([](ProcessMap& processes) { return processes.size(); });
    }

    std::shared_ptr<CountingTask> add_tunnel(const std::string& id) {
        auto task = std::make_shared<CountingTask>();
        state.tunnels->with([&](TunnelMap& tunnels) { tunnels[id].push_back({task, 40000}); });
        return task;
    }

    bool has_tunnels(const std::string& id) {
        return state.tunnels->with([&](TunnelMap& tunnels) { return tunnels.contains(id); });
    }

    // Pids recorded by the stand-in's "record" command, one per launch.
    std::vector<int> launches(const std::filesystem::path& record) {
        std::ifstream in(record);
        std::vector<int> pids;
        for (int pid; in >> pid;) pids.push_back(pid);
        return pids;
    }
};

}  // namespace orvanto::streaming::test
