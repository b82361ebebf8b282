#pragma once

// A real RTMP ingest for tests: Debian's nginx with its RTMP module on a free loopback port.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/peer.h"

namespace orvanto::test {

class NginxRtmp {
public:
    enum class Recording { Off, On };
    // Refused: every publish is refused, as an ingest refuses a wrong stream key (an on_publish
    // check that answers 403, served by the same nginx on a second loopback port).
    enum class Publishing { Allowed, Refused };

    // True when nginx and the RTMP module are installed here.
    static bool available();

    // Starts nginx with one application "live" and waits until its port accepts; throws
    // std::runtime_error (with nginx's error log) when it does not come up. With Recording::On
    // every published stream is written to recording(stream name).
    explicit NginxRtmp(Recording recording = Recording::Off, Publishing publishing = Publishing::Allowed);
    ~NginxRtmp();
    NginxRtmp(const NginxRtmp&) = delete;
    NginxRtmp& operator=(const NginxRtmp&) = delete;

    std::uint16_t port() const { return m_port; }
    // "rtmp://127.0.0.1:<port>/live"
    std::string application_url() const;
    std::filesystem::path recording(std::string_view stream_name) const;
    std::string error_log() const;
    // Stops nginx by its pid (a stopped server refuses connections from then on).
    void stop();
    // Starts it again on the same port with the same configuration (an ingest that comes back).
    void restart();
    // SIGSTOP and SIGCONT: an ingest that stops reading without closing, and comes back.
    void pause();
    void resume();

private:
    void spawn();

    TempDir m_folder{"orvanto-nginx"};
    std::uint16_t m_port = 0;
    PeerProcess m_process;
};

}  // namespace orvanto::test
