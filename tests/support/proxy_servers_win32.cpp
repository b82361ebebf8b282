// The Windows build's proxies: started on loopback by the Linux side (tests/windows/
// with-peers.sh), one of each kind without and one with the credentials the tests use.
#include "support/proxy_servers.h"

#include <cstdlib>
#include <string>

namespace orvanto::test {
namespace {

constexpr const char* PEER_USERNAME = "streamer";
constexpr const char* PEER_PASSWORD = "pa55word";

std::uint16_t port_from(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr ? static_cast<std::uint16_t>(std::atoi(value)) : 0;
}

// Other credentials than the peers were started with would make the tests lie.
bool expected(const std::optional<ProxyCredentials>& credentials) {
    return !credentials || (credentials->username == PEER_USERNAME && credentials->password == PEER_PASSWORD);
}

}  // namespace

TinyproxyServer::TinyproxyServer(std::optional<ProxyCredentials> credentials) {
    if (!expected(credentials)) return;
    m_port = port_from(credentials ? "ORVANTO_TINYPROXY_AUTH_PORT" : "ORVANTO_TINYPROXY_PORT");
}

Socks5Server::Socks5Server(std::optional<ProxyCredentials> credentials) {
    if (!expected(credentials)) return;
    m_port = port_from(credentials ? "ORVANTO_MICROSOCKS_AUTH_PORT" : "ORVANTO_MICROSOCKS_PORT");
}

}  // namespace orvanto::test
