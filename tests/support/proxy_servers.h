#pragma once

// Real proxy servers for tests: tinyproxy (HTTP CONNECT) and microsocks (SOCKS5) on loopback.

#include <cstdint>
#include <optional>
#include <string>

#include "support/peer.h"

namespace orvanto::test {

struct ProxyCredentials {
    std::string username;
    std::string password;
};

// tinyproxy on 127.0.0.1, in the foreground, allowing CONNECT to every port; with credentials it
// asks for Basic authentication. port() is 0 when it could not be started.
class TinyproxyServer {
public:
    explicit TinyproxyServer(std::optional<ProxyCredentials> credentials = std::nullopt);
    static bool available() { return program_available("tinyproxy"); }
    std::uint16_t port() const { return m_port; }
    PeerProcess& process() { return m_process; }

private:
    TempDir m_dir{"orvanto-tinyproxy"};
    PeerProcess m_process;
    std::uint16_t m_port = 0;
};

// microsocks on 127.0.0.1; with credentials it asks for user name and password authentication.
class Socks5Server {
public:
    explicit Socks5Server(std::optional<ProxyCredentials> credentials = std::nullopt);
    static bool available() { return program_available("microsocks"); }
    std::uint16_t port() const { return m_port; }
    PeerProcess& process() { return m_process; }

private:
    TempDir m_dir{"orvanto-microsocks"};
    PeerProcess m_process;
    std::uint16_t m_port = 0;
};

}  // namespace orvanto::test
