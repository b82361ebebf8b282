#include <gtest/gtest.h>

#include <asio/write.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "loopback_peers.h"
#include "platform/loopback_peer.h"
#include "platform/process.h"
#include "proxy_tunnel/tunnel.h"

namespace orvanto::proxy_tunnel {
namespace {

using namespace orvanto::test;

// What a scripted proxy saw of each connection's handshake.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> requests;
    void add(std::string request) {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(request));
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return requests;
    }
};

// An HTTP proxy that answers CONNECT with the response and then plays the target: an echo.
ScriptedServer::Script http_proxy(std::string response, std::shared_ptr<Seen> seen = nullptr) {
    return [response, seen](tcp::socket& socket) {
        auto head = read_request_head(socket);
        if (seen) seen->add(head);
        write_all(socket, response);
        echo_until_eof(socket);
    };
}

ProxyConfig http_config(std::uint16_t port) { return ProxyConfig{"http", "127.0.0.1", port, {}, {}}; }

TunnelHandle start_or_fail(const ProxyConfig& proxy, const std::string& host = "ingest.example",
                           std::uint16_t port = 1935) {
    auto tunnel = start_tunnel(proxy, host, port);
    EXPECT_TRUE(tunnel.ok()) << (tunnel.ok() ? "" : tunnel.error());
    if (!tunnel.ok()) return {};
    tunnel->admit(platform::current_process_id());
    EXPECT_NE(tunnel->local_port, 0);
    return *tunnel;
}

TEST(Tunnel, RelaysThroughAnHttpProxyAndDropsBytesAfterTheHead) {
    auto seen = std::make_shared<Seen>();
    ScriptedServer proxy(http_proxy("HTTP/1.1 200 Connection established\r\n\r\nSTRAY", seen));
    auto tunnel = start_or_fail(ProxyConfig{"HTTP", "127.0.0.1", proxy.port(), "alice", "s3cret"});

    Client ffmpeg(tunnel.local_port);
    ASSERT_TRUE(ffmpeg.connected());
    ASSERT_TRUE(ffmpeg.send("hello"));
    EXPECT_EQ(ffmpeg.read_exactly(5), "hello");
    ASSERT_EQ(seen->all().size(), 1u);
    EXPECT_EQ(seen->all()[0],
              "CONNECT ingest.example:1935 HTTP/1.1\r\nHost: ingest.example:1935\r\n"
              "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n");
    tunnel.abort();
}

TEST(Tunnel, CarriesALargeTransferBothWaysAndPassesHalfCloses) {
    ScriptedServer proxy(http_proxy("HTTP/1.0 200 OK\r\n\r\n"));
    auto tunnel = start_or_fail(http_config(proxy.port()));

    Client ffmpeg(tunnel.local_port);
    const std::string payload = pattern_bytes(3 * 1024 * 1024 + 17, 7);
    auto echoed = ffmpeg.send_and_read_to_end(payload, 20000ms);
    ASSERT_TRUE(echoed.has_value()) << "the echo's end of stream did not come through";
    EXPECT_EQ(echoed->size(), payload.size());
    EXPECT_TRUE(*echoed == payload);
    tunnel.abort();
}

TEST(Tunnel, AFailedHandshakeClosesTheConnectionAndIsReportedOnStandardError) {
    ScriptedServer proxy(http_proxy("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"));
    auto tunnel = start_or_fail(http_config(proxy.port()));

    testing::internal::CaptureStderr();
    for (int attempt = 0; attempt < 2; ++attempt) {
        Client ffmpeg(tunnel.local_port);
        EXPECT_EQ(ffmpeg.read_to_end(), "");
    }
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("proxy tunnel: proxy CONNECT failed: HTTP/1.1 407 Proxy Authentication Required\n"),
              std::string::npos)
        << errors;
    EXPECT_EQ(proxy.connections(), 2) << "each connection tries the proxy again";
    tunnel.abort();
}

TEST(Tunnel, AFailureInOneDirectionEndsTheWholeRelay) {
    ScriptedServer proxy([](tcp::socket& socket) {
        read_request_head(socket);
        write_all(socket, "HTTP/1.1 200 OK\r\n\r\n");
        read_exactly(socket, 4);
        reset_connection(socket);
    });
    auto tunnel = start_or_fail(http_config(proxy.port()));

    testing::internal::CaptureStderr();
    Client ffmpeg(tunnel.local_port);
    ASSERT_TRUE(ffmpeg.send("data"));
    EXPECT_TRUE(ffmpeg.read_to_end().has_value()) << "the client's connection stayed open";
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("proxy tunnel: Connection reset by peer\n"), std::string::npos) << errors;
    tunnel.abort();
}

// The inodes of this process's open sockets, as /proc/self/fd names them ("socket:[N]").
std::set<std::string> open_sockets() {
    std::set<std::string> sockets;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_error;
        auto target = std::filesystem::read_symlink(entry.path(), link_error).string();
        if (!link_error && target.starts_with("socket:")) sockets.insert(target);
    }
    return sockets;
}

std::string socket_of(tcp::socket& socket) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(socket.native_handle()), ec).string();
}

// True once every socket opened since `before`, but the ones kept, is closed again.
bool closed_again(const std::set<std::string>& before, const std::set<std::string>& kept) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        bool open = false;
        for (const auto& socket : open_sockets()) open = open || (!before.contains(socket) && !kept.contains(socket));
        if (!open) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// ffmpeg that ends with bytes of the ingest still unread resets its connection: the relay ends
// without a line, whichever direction meets the reset. The relay's line, if any, is out before
// it closes its connections, so the test waits for those to close.
TEST(Tunnel, AResetFromTheClientEndsTheRelayWithoutALine) {
    struct Steps {
        std::promise<void> relaying, client_ended, go;
        std::shared_future<void> go_seen = go.get_future().share();
    };
    struct Case {
        const char* name;
        std::function<void(tcp::socket&, Steps&)> target;  // after the proxy's 200
        std::function<void(Client&, Steps&)> client;       // ends with its reset
    };
    const Case cases[] = {
        // The target's end of stream then meets a half-close that cannot be sent any more.
        {"reset after the client's half-close",
         [](tcp::socket& socket, Steps& steps) {
             wait_for_close(socket);
             steps.client_ended.set_value();
             steps.go_seen.wait_for(10s);
             std::error_code ignored;
             socket.shutdown(tcp::socket::shutdown_send, ignored);
         },
         [](Client& ffmpeg, Steps& steps) {
             ffmpeg.shutdown_send();
             EXPECT_EQ(steps.client_ended.get_future().wait_for(10s), std::future_status::ready);
             ffmpeg.reset();
             steps.go.set_value();
         }},
        {"reset while the relay reads from the client", [](tcp::socket& socket, Steps&) { wait_for_close(socket); },
         [](Client& ffmpeg, Steps& steps) {
             // A client gone before the tunnel looked at it is closed before any relay begins.
             ASSERT_EQ(steps.relaying.get_future().wait_for(10s), std::future_status::ready);
             ASSERT_TRUE(ffmpeg.send("the last bytes"));
             ffmpeg.reset();
         }},
        {"reset while the relay writes to the client",
         [](tcp::socket& socket, Steps&) {
             const std::string chunk(16384, 'a');
             std::error_code ec;
             while (!ec) asio::write(socket, asio::buffer(chunk), ec);
         },
         [](Client& ffmpeg, Steps&) {
             ASSERT_TRUE(ffmpeg.read_exactly(1000).has_value());
             ffmpeg.reset();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Steps steps;
        std::promise<std::string> proxy_socket;
        ScriptedServer proxy([&](tcp::socket& socket) {
            proxy_socket.set_value(socket_of(socket));
            read_request_head(socket);
            write_all(socket, "HTTP/1.1 200 OK\r\n\r\n");
            steps.relaying.set_value();
            c.target(socket, steps);
        });
        auto tunnel = start_or_fail(http_config(proxy.port()));

        const auto before = open_sockets();
        testing::internal::CaptureStderr();
        {
            Client ffmpeg(tunnel.local_port);
            ASSERT_TRUE(ffmpeg.connected());
            c.client(ffmpeg, steps);
        }
        auto proxy_seen = proxy_socket.get_future();
        ASSERT_EQ(proxy_seen.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(closed_again(before, {proxy_seen.get()})) << "the relay's connections stayed open";
        std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(errors.find("proxy tunnel:"), std::string::npos) << errors;
        tunnel.abort();
    }
}

TEST(Tunnel, AbortRefusesNewConnectionsWhileARunningRelayGoesOn) {
    ScriptedServer proxy(http_proxy("HTTP/1.1 200 OK\r\n\r\n"));
    auto tunnel = start_or_fail(http_config(proxy.port()));

    Client running(tunnel.local_port);
    ASSERT_TRUE(running.send("one"));
    ASSERT_EQ(running.read_exactly(3), "one");

    tunnel.abort();
    tunnel.abort();  // a second abort is harmless
    Client late(tunnel.local_port);
    EXPECT_FALSE(late.connected());

    ASSERT_TRUE(running.send("two"));
    EXPECT_EQ(running.read_exactly(3), "two");
}

TEST(Tunnel, SimultaneousConnectionsGetTheirOwnUpstreams) {
    ScriptedServer proxy(http_proxy("HTTP/1.1 200 OK\r\n\r\n"));
    auto tunnel = start_or_fail(http_config(proxy.port()));

    Client first(tunnel.local_port);
    Client second(tunnel.local_port);
    ASSERT_TRUE(first.send("first"));
    ASSERT_TRUE(second.send("second"));
    EXPECT_EQ(second.read_exactly(6), "second");
    EXPECT_EQ(first.read_exactly(5), "first");
    EXPECT_EQ(proxy.connections(), 2);
    tunnel.abort();
}

// A proxy that takes every connection and never answers (as one of the other type waits for a
// request it can read), counting the connections it still holds open.
struct SilentProxy {
    std::shared_ptr<std::atomic<int>> open = std::make_shared<std::atomic<int>>(0);
    ScriptedServer server{[open = open](tcp::socket& socket) {
        ++*open;
        wait_for_close(socket);
        --*open;
    }};
};

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    TunnelReport report() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

TEST(Tunnel, AHandshakeThatNeverAnswersEndsAtItsLimitWithTheLikelyCause) {
    struct Case {
        const char* kind;
        std::string answer;  // the one the proxy did not give
    };
    const Case cases[] = {{"http", "HTTP"}, {"socks5", "SOCKS5"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        SilentProxy proxy;
        Lines lines;
        auto started = start_tunnel(ProxyConfig{c.kind, "127.0.0.1", proxy.server.port(), {}, {}}, "ingest.example",
                                    1935, lines.report(), 300ms);
        ASSERT_TRUE(started.ok()) << started.error();
        started->admit(platform::current_process_id());
        Client ffmpeg(started->local_port);
        ASSERT_TRUE(ffmpeg.send("early bytes wait in the socket"));
        EXPECT_EQ(ffmpeg.read_to_end(10s), "");
        EXPECT_TRUE(wait_until([&] { return *proxy.open == 0; })) << "the proxy's connection is closed too";
        const std::string expected = "proxy tunnel: proxy handshake timed out after 300ms: the proxy 127.0.0.1:" +
                                     std::to_string(proxy.server.port()) + " took the connection but gave no " +
                                     c.answer + " answer; check the proxy type: is it a" +
                                     (c.answer == "HTTP" ? "n " : " ") + c.answer + " proxy?";
        EXPECT_EQ(lines.all(), std::vector<std::string>{expected});
        started->abort();
    }
}

// A stop while ffmpeg's connection waits for the proxy: each start and stop would otherwise leave
// one more connection open to the proxy, for good. The limit is far off, so only the abort ends
// them; a relay that has begun is not touched (AbortRefusesNewConnectionsWhileARunningRelayGoesOn).
TEST(Tunnel, AbortEndsEveryHandshakeUnderWay) {
    SilentProxy proxy;
    Lines lines;
    for (int cycle = 1; cycle <= 5; ++cycle) {
        SCOPED_TRACE(cycle);
        auto started = start_tunnel(http_config(proxy.server.port()), "ingest.example", 1935, lines.report());
        ASSERT_TRUE(started.ok()) << started.error();
        started->admit(platform::current_process_id());
        Client first(started->local_port);
        Client second(started->local_port);
        // As ffmpeg, which sends its handshake at once (wine tells a socket's owner only then).
        ASSERT_TRUE(first.send("\x03"));
        ASSERT_TRUE(second.send("\x03"));
        ASSERT_TRUE(wait_until([&] { return *proxy.open == 2; })) << *proxy.open;
        started->abort();
        EXPECT_EQ(first.read_to_end(10s), "");
        EXPECT_EQ(second.read_to_end(10s), "");
        EXPECT_TRUE(wait_until([&] { return *proxy.open == 0; })) << *proxy.open << " connections left open";
    }
    EXPECT_EQ(proxy.server.connections(), 10);
    EXPECT_TRUE(lines.all().empty()) << "a stop is no failure of the proxy";
}

// Where a connection's owner is told by its process, the tunnel serves the stream's ffmpeg alone:
// another process is closed at once, before the proxy sees anything, and a connection that comes
// before the process is known waits for it. (Where the owner is a user, see
// tunnel_other_user_test.cpp.)
TEST(Tunnel, ServesOnlyTheProcessItWasGiven) {
    if (!platform::loopback_peer_check_needs_child()) GTEST_SKIP() << "connections are told apart by user here";
    ScriptedServer proxy(http_proxy("HTTP/1.1 200 OK\r\n\r\n"));
    Lines lines;
    auto started = start_tunnel(http_config(proxy.port()), "ingest.example", 1935, lines.report());
    ASSERT_TRUE(started.ok()) << started.error();
    const int self = platform::current_process_id();

    Client early(started->local_port);
    ASSERT_TRUE(early.send("early"));
    started->admit(self);
    EXPECT_EQ(early.read_exactly(5), "early") << "a connection made before the start waits for it";

    started->admit(self + 4);  // a process id that is not this one: the test is now "another process"
    Client other(started->local_port);
    ASSERT_TRUE(other.send("not mine"));
    EXPECT_EQ(other.read_to_end(10s), "");
    EXPECT_EQ(proxy.connections(), 1) << "the proxy never saw the other process";
    EXPECT_EQ(lines.all(), std::vector<std::string>{"proxy tunnel: refused a connection from process " +
                                                    std::to_string(self) + ", which is not this stream's ffmpeg"});
    started->abort();
}

// A SOCKS5 proxy that wants user name and password and replies with the given bound address.
ScriptedServer::Script socks5_proxy(std::string bound_reply, std::shared_ptr<Seen> seen) {
    return [bound_reply, seen](tcp::socket& socket) {
        std::string greeting = read_exactly(socket, 4);
        write_all(socket, std::string("\x05\x02", 2));
        std::string auth = read_exactly(socket, 2);
        auth += read_exactly(socket, std::uint8_t(auth.back()) + 1);
        auth += read_exactly(socket, std::uint8_t(auth.back()));
        write_all(socket, std::string("\x01\x00", 2));
        std::string request = read_exactly(socket, 5);
        request += read_exactly(socket, std::uint8_t(request.back()) + 2);
        seen->add(greeting + auth + request);
        write_all(socket, bound_reply);
        echo_until_eof(socket);
    };
}

TEST(Tunnel, RelaysThroughASocks5ProxyWithEachBoundAddressType) {
    const std::string ok = std::string("\x05\x00\x00", 3);
    const std::string replies[] = {
        ok + std::string("\x01\x7f\x00\x00\x01\x04\x38", 7),
        ok + std::string("\x03\x09", 2) + "localhost" + std::string("\x04\x38", 2),
        ok + std::string("\x04", 1) + std::string(15, '\0') + std::string("\x01\x04\x38", 3),
    };
    for (const auto& reply : replies) {
        auto seen = std::make_shared<Seen>();
        ScriptedServer proxy(socks5_proxy(reply, seen));
        auto tunnel = start_or_fail(ProxyConfig{"Socks", "127.0.0.1", proxy.port(), "bob", "pw"}, "live.example", 1935);
        Client ffmpeg(tunnel.local_port);
        ASSERT_TRUE(ffmpeg.send("ping"));
        EXPECT_EQ(ffmpeg.read_exactly(4), "ping");
        ASSERT_EQ(seen->all().size(), 1u);
        EXPECT_EQ(seen->all()[0], std::string("\x05\x02\x00\x02\x01\x03", 6) + "bob\x02pw" +
                                      std::string("\x05\x01\x00\x03\x0c", 5) + "live.example\x07\x8f");
        tunnel.abort();
    }
}

}  // namespace
}  // namespace orvanto::proxy_tunnel
