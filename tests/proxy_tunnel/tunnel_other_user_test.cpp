#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <mutex>
#include <string>
#include <vector>

#include "loopback_peers.h"
#include "proxy_tunnel/tunnel.h"
#include "support/other_user.h"

namespace orvanto::proxy_tunnel {
namespace {

using namespace orvanto::test;

// What another account's plain TCP client meets at a tunnel's port: it connects, sends what an
// ffmpeg would and waits for an answer. Answers a failure text, empty when the tunnel closed the
// connection without sending anything.
std::string connect_and_expect_closed(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "socket failed";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "connect failed";
    }
    const char hello[] = "\x03rtmp handshake from another account";
    (void)!::write(fd, hello, sizeof hello - 1);
    pollfd wait{fd, POLLIN, 0};
    std::string failure;
    if (::poll(&wait, 1, 10000) != 1) {
        failure = "the tunnel kept the connection open";
    } else {
        char buffer[64];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) failure = "the tunnel answered: " + std::string(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return failure;
}

// Another account that connects to a proxied stream's tunnel would otherwise publish through the
// user's proxy, with the user's proxy credentials.
TEST(TunnelOtherUser, AConnectionFromAnotherAccountIsClosedBeforeTheProxySeesIt) {
    if (!can_act_as_other_user()) GTEST_SKIP() << "only root can act as another account";
    ScriptedServer proxy([](tcp::socket& socket) {
        read_request_head(socket);
        write_all(socket, "HTTP/1.1 200 OK\r\n\r\n");
        echo_until_eof(socket);
    });
    std::mutex mutex;
    std::vector<std::string> lines;
    auto tunnel = start_tunnel(ProxyConfig{"http", "127.0.0.1", proxy.port(), "user", "secret"}, "ingest.example", 1935,
                               [&](const std::string& line) {
                                   std::lock_guard lock(mutex);
                                   lines.push_back(line);
                               });
    ASSERT_TRUE(tunnel.ok()) << tunnel.error();

    EXPECT_EQ(as_other_user([&] { return connect_and_expect_closed(tunnel->local_port); }), "");
    EXPECT_EQ(proxy.connections(), 0);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(lines, std::vector<std::string>{"proxy tunnel: refused a connection from user " +
                                                  std::to_string(OTHER_USER) + ", which is not this stream's ffmpeg"});
    }

    // The account's own connections still go through.
    Client own(tunnel->local_port);
    ASSERT_TRUE(own.send("mine"));
    EXPECT_EQ(own.read_exactly(4), "mine");
    EXPECT_EQ(proxy.connections(), 1);
    tunnel->abort();
}

}  // namespace
}  // namespace orvanto::proxy_tunnel
