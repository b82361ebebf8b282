#pragma once

// The test host as the application under test: started as a child with a private home (its own
// data folder and key store), driven over loopback HTTP as the page drives the real one, and
// watched through /proc for its ffmpeg children, threads and descriptors.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/peer.h"

namespace orvanto::test {

struct HttpAnswer {
    int status = 0;  // 0: no answer (connection refused or closed early)
    std::string body;
};

// One POST to 127.0.0.1:port as the page makes it, with the host's secret; one answer, then closed.
HttpAnswer http_post(std::uint16_t port, std::string_view secret, std::string_view target, std::string_view body);

class TestHostProcess {
public:
    // Starts orvanto-testhost with HOME and the XDG folders below `home`; waits for its port.
    // Throws std::runtime_error when it does not report one.
    TestHostProcess(const std::filesystem::path& program, const std::filesystem::path& home);
    TestHostProcess(const TestHostProcess&) = delete;
    TestHostProcess& operator=(const TestHostProcess&) = delete;

    // The folder that holds sessions.json for a host started with this home.
    static std::filesystem::path data_folder(const std::filesystem::path& home);

    std::uint16_t port() const { return m_port; }
    const std::string& secret() const { return m_secret; }
    int pid() const { return m_process.pid(); }
    bool running() { return m_process.running(); }

    HttpAnswer invoke(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) const;
    HttpAnswer invoke_raw(std::string_view command, std::string_view body) const;
    // The parsed answer; throws std::runtime_error with the error text on a rejection.
    nlohmann::json call(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) const;

    void kill() { m_process.kill(); }
    void stop() { m_process.stop(); }

private:
    PeerProcess m_process;
    std::uint16_t m_port = 0;
    std::string m_secret;
};

// A short looping-friendly clip made with ffmpeg's lavfi sources: small, low frame rate, with
// audio, so that many encodes stay cheap on two cores.
std::filesystem::path make_test_clip(const std::filesystem::path& folder, int seconds = 4);

// A create_stream_session argument object: the clip, looped, one destination per address.
nlohmann::json session_args(const std::string& name, const std::filesystem::path& clip,
                            const std::vector<std::string>& rtmp_urls, const std::vector<std::string>& keys,
                            unsigned bitrate_kbps = 300);

struct ProcessInfo {
    int pid = 0;
    std::string name;  // comm
    char state = '?';
    unsigned long long start_time = 0;  // clock ticks after boot: tells a reused pid apart
};

// Live (not zombie) processes whose parent is `parent` and whose name is `name` ("" for any).
std::vector<ProcessInfo> children_of(int parent, std::string_view name = "ffmpeg");
// True while the very process (same start time) exists and is not a zombie.
bool still_running(const ProcessInfo& process);

struct ProcessSample {
    long rss_kib = 0;
    int threads = 0;
    int descriptors = 0;
    double cpu_seconds = 0;  // user + system
};
ProcessSample sample_process(int pid);

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval = std::chrono::milliseconds(300));

}  // namespace orvanto::test
