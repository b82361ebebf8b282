#include "support/nginx_rtmp.h"

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace orvanto::test {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kRtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

}  // namespace

bool NginxRtmp::available() {
    std::error_code ignored;
    return program_available(kNginx) && std::filesystem::exists(kRtmpModule, ignored);
}

NginxRtmp::NginxRtmp(Recording recording) {
    const auto folder = m_folder.path();
    const auto config = folder / "nginx.conf";
    const auto log = folder / "error.log";
    // Another process may take the free port before nginx binds it; try a few.
    for (int attempt = 0; attempt < 3; ++attempt) {
        m_port = free_loopback_port();
        {
            std::ofstream out(config, std::ios::trunc);
            out << "load_module " << kRtmpModule << ";\n"
                << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                << "error_log " << log.string() << " info;\n"
                << "pid " << (folder / "nginx.pid").string() << ";\n"
                << "events { worker_connections 128; }\n"
                << "rtmp {\n  server {\n    listen 127.0.0.1:" << m_port << ";\n"
                << "    application live {\n      live on;\n";
            if (recording == Recording::On) {
                out << "      record all;\n      record_path " << folder.string() << ";\n";
            }
            out << "    }\n  }\n}\n";
        }
        spawn();
        // A tunnel or another peer may have taken the port meanwhile; only nginx's own listener counts.
        if (m_process.listens_on(m_port, std::chrono::seconds(10))) return;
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

void NginxRtmp::stop() { m_process.stop(); }

void NginxRtmp::spawn() {
    const auto folder = m_folder.path();
    m_process = PeerProcess({kNginx, "-p", folder.string(), "-e", (folder / "error.log").string(), "-c",
                             (folder / "nginx.conf").string()},
                            folder / "nginx.out");
}

void NginxRtmp::restart() {
    stop();
    spawn();
    if (!m_process.listens_on(m_port, std::chrono::seconds(10)))
        throw std::runtime_error("nginx did not come back: " + error_log());
}

}  // namespace orvanto::test
