#include "support/proxy_servers.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <vector>

namespace orvanto::test {
namespace {

constexpr auto START_TIMEOUT = std::chrono::milliseconds(5000);
constexpr int START_ATTEMPTS = 3;  // a free port can be taken by someone else before the server binds it

std::uint16_t start_on_free_port(PeerProcess& process,
                                 const std::function<std::vector<std::string>(std::uint16_t)>& argv_for,
                                 const std::filesystem::path& log_file) {
    for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
        std::uint16_t port = free_loopback_port();
        process = PeerProcess(argv_for(port), log_file);
        // A tunnel or another peer may have taken the port meanwhile; only the server's own listener counts.
        if (process.pid() > 0 && process.listens_on(port, START_TIMEOUT)) return port;
        process.stop();
    }
    return 0;
}

}  // namespace

TinyproxyServer::TinyproxyServer(std::optional<ProxyCredentials> credentials) {
    auto config = m_dir.path() / "tinyproxy.conf";
    m_port = start_on_free_port(
        m_process,
        [&](std::uint16_t port) {
            std::ofstream out(config, std::ios::trunc);
            // No ConnectPort line: CONNECT is allowed to every port.
            out << "Port " << port << "\n"
                << "Listen 127.0.0.1\n"
                << "Timeout 600\n"
                << "MaxClients 100\n"
                << "LogLevel Warning\n";
            if (credentials) out << "BasicAuth " << credentials->username << " " << credentials->password << "\n";
            return std::vector<std::string>{"tinyproxy", "-d", "-c", config.string()};
        },
        m_dir.path() / "tinyproxy.log");
}

Socks5Server::Socks5Server(std::optional<ProxyCredentials> credentials) {
    m_port = start_on_free_port(
        m_process,
        [&](std::uint16_t port) {
            std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
            if (credentials) {
                argv.insert(argv.end(), {"-u", credentials->username, "-P", credentials->password});
            }
            return argv;
        },
        m_dir.path() / "microsocks.log");
}

}  // namespace orvanto::test
