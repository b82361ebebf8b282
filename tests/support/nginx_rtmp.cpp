/*
 * Runs a real nginx with its RTMP module as a test ingest. The constructor writes nginx.conf into
 * its own temporary folder, launches nginx as a PeerProcess and accepts it only when that very
 * process listens on the chosen port, trying up to three free ports. With Publishing::Refused a
 * second port serves an HTTP check that answers 403 to every on_publish call. pause and resume
 * freeze and continue the process by signal, and stop resumes it first.
 */
#include "support/nginx_rtmp.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace orvanto::test {
namespace {

constexpr const char* NGINX = "/usr/sbin/nginx";
constexpr const char* RTMP_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

}  // namespace

bool NginxRtmp::available() {
    std::error_code ignored;
    return program_available(NGINX) && std::filesystem::exists(RTMP_MODULE, ignored);
}

NginxRtmp::NginxRtmp(Recording recording, Publishing publishing) {
    const auto folder = m_folder.path();
    const auto config = folder / "nginx.conf";
    const auto log = folder / "error.log";
    // Another process may take the free port before nginx binds it; try a few.
    for (int attempt = 0; attempt < 3; ++attempt) {
        m_port = free_loopback_port();
        // 0 means no publish check; a second free port is taken only for Refused.
        const std::uint16_t check_port = publishing == Publishing::Refused ? free_loopback_port() : 0;
        {
            // Truncated on each attempt so a retry's config carries the new ports; daemon off and
            // master_process off keep nginx as the one spawned process, so its pid is the one that
            // listens and is stopped.
            std::ofstream out(config, std::ios::trunc);
            out << "load_module " << RTMP_MODULE << ";\n"
                << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                << "error_log " << log.string() << " info;\n"
                << "pid " << (folder / "nginx.pid").string() << ";\n"
                << "events { worker_connections 128; }\n"
                << "rtmp {\n  server {\n    listen 127.0.0.1:" << m_port << ";\n"
                << "    application live {\n      live on;\n";
            if (check_port != 0) {
                out << "      on_publish http://127.0.0.1:" << check_port << "/publish;\n";
            }
            if (recording == Recording::On) {
                // Recordings go into the folder itself, where recording() looks for the stream
                // name plus .flv.
                out << "      record all;\n      record_path " << folder.string() << ";\n";
            }
            out << "    }\n  }\n}\n";
            if (check_port != 0) {
                out << "http {\n  access_log off;\n  server {\n    listen 127.0.0.1:" << check_port << ";\n"
                    << "    location /publish { return 403; }\n  }\n}\n";
            }
        }
        spawn();
        // A tunnel or another peer may have taken the port meanwhile; only nginx's own listener counts.
        if (m_process.listens_on(m_port, std::chrono::seconds(10))) return;
        // Ends the failed attempt before the next one rewrites the config and spawns again.
        m_process.stop();
    }
    throw std::runtime_error("nginx did not start: " + error_log());
}

NginxRtmp::~NginxRtmp() { stop(); }

std::string NginxRtmp::application_url() const { return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live"; }

std::filesystem::path NginxRtmp::recording(std::string_view stream_name) const {
    return m_folder.path() / (std::string(stream_name) + ".flv");
}

std::string NginxRtmp::error_log() const { return read_file(m_folder.path() / "error.log"); }

void NginxRtmp::stop() {
    // A stopped nginx would not act on SIGTERM until continued, so it is resumed first.
    resume();
    m_process.stop();
}

void NginxRtmp::pause() {
    // pid() is -1 once the process is stopped, and then no signal is sent.
    if (m_process.pid() > 0) ::kill(m_process.pid(), SIGSTOP);
}

void NginxRtmp::resume() {
    if (m_process.pid() > 0) ::kill(m_process.pid(), SIGCONT);
}

void NginxRtmp::spawn() {
    const auto folder = m_folder.path();
    m_process = PeerProcess(
        {NGINX, "-p", folder.string(), "-e", (folder / "error.log").string(), "-c", (folder / "nginx.conf").string()},
        folder / "nginx.out");
}

void NginxRtmp::restart() {
    stop();
    spawn();
    // Same config and port as before; if another process took the port meanwhile, this throws.
    if (!m_process.listens_on(m_port, std::chrono::seconds(10)))
        throw std::runtime_error("nginx did not come back: " + error_log());
}

}  // namespace orvanto::test
