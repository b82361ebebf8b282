/*
 * Runs the proxy tunnel against real local proxy servers, tinyproxy for HTTP and microsocks for
 * SOCKS5, each with and without credentials, through a parameterized fixture. SetUp starts the
 * chosen server, skipping the test when it is not installed, and builds the ProxyConfig the tests
 * pass to start_tunnel or run_proxy_test_blocking. Each tunnel test starts a loopback peer as the
 * target, admits the current process so the tunnel serves the test's Client, moves data, then
 * aborts the tunnel. Two plain tests check the error texts for refused credentials and for a proxy
 * of the other type.
 */
#include <gtest/gtest.h>

#include "loopback_peers.h"
#include "platform/process.h"
#include "proxy_tunnel/proxy_test.h"
#include "proxy_tunnel/tunnel.h"
#include "support/proxy_servers.h"

namespace orvanto::proxy_tunnel {
namespace {

using namespace orvanto::test;

enum class Server { tinyproxy, microsocks };

// One parameter set; name becomes the test name's suffix through the lambda given to
// INSTANTIATE_TEST_SUITE_P.
struct PeerCase {
    const char* name;
    Server server;
    bool with_credentials;
};

class RealProxy : public testing::TestWithParam<PeerCase> {
protected:
    void SetUp() override {
        const auto& c = GetParam();
        std::optional<ProxyCredentials> credentials;
        // The same credentials go to the server, which then demands them, and to the config, so
        // the tunnel supplies them.
        if (c.with_credentials) credentials = ProxyCredentials{"streamer", "pa55word"};
        if (c.server == Server::tinyproxy) {
            if (!TinyproxyServer::available()) GTEST_SKIP() << "tinyproxy is not installed";
            m_http = std::make_unique<TinyproxyServer>(credentials);
            m_config = ProxyConfig{"http", "127.0.0.1", m_http->port(), {}, {}};
        } else {
            if (!Socks5Server::available()) GTEST_SKIP() << "microsocks is not installed";
            m_socks = std::make_unique<Socks5Server>(credentials);
            m_config = ProxyConfig{"socks5", "127.0.0.1", m_socks->port(), {}, {}};
        }
        // A port of 0 is taken as the proxy not having started, for either kind.
        ASSERT_NE(m_config.port, 0) << "the proxy did not start";
        // Set after the kind-specific initializer, which leaves user name and password empty.
        if (credentials) {
            m_config.username = credentials->username;
            m_config.password = credentials->password;
        }
    }

    ProxyConfig m_config;
    // Only one of the two servers is made per case; it lives as long as the fixture, keeping the
    // proxy running for the test.
    std::unique_ptr<TinyproxyServer> m_http;
    std::unique_ptr<Socks5Server> m_socks;
};

// Each direction is checked on its own against a peer that only reads or only writes: an echo
// would depend on the proxy reading while it writes, which a one-thread proxy (microsocks) does not.
TEST_P(RealProxy, CarriesBytesIntactTowardsTheTarget) {
    Drain drain;
    ScriptedServer sink(drain.script());
    auto tunnel = start_tunnel(m_config, "127.0.0.1", sink.port());
    ASSERT_TRUE(tunnel.ok()) << tunnel.error();
    // The tunnel serves only an admitted process, and the Client runs in this one.
    tunnel->admit(platform::current_process_id());

    Client ffmpeg(tunnel->local_port);
    // 8 MiB plus 5 bytes, 8388613 in all.
    const std::string payload = pattern_bytes(8 * 1024 * 1024 + 5, 11);
    ASSERT_TRUE(ffmpeg.send_within(payload, 30000ms));
    // The half-close is what lets the drain see end of stream; without it the wait would run to
    // its limit.
    ffmpeg.shutdown_send();
    auto received = drain.wait(30000ms);
    ASSERT_TRUE(received.has_value()) << "the end of stream did not reach the target";
    EXPECT_EQ(received->length, payload.size());
    // Compares the tallies rather than holding a second full copy of what arrived.
    EXPECT_TRUE(*received == tally_of(payload)) << "the bytes were changed on the way";
    tunnel->abort();
}

TEST_P(RealProxy, CarriesBytesIntactFromTheTarget) {
    const std::string payload = pattern_bytes(8 * 1024 * 1024 + 5, 13);
    ScriptedServer source(send_then_close(payload));
    auto tunnel = start_tunnel(m_config, "127.0.0.1", source.port());
    ASSERT_TRUE(tunnel.ok()) << tunnel.error();
    tunnel->admit(platform::current_process_id());

    Client ffmpeg(tunnel->local_port);
    // A first byte from the client, as ffmpeg sends its handshake at once, before the target's
    // bytes are read back to the end.
    ASSERT_TRUE(ffmpeg.send("!"));
    auto received = ffmpeg.tally_to_end(30000ms);
    ASSERT_TRUE(received.has_value()) << "the end of stream did not reach the client";
    EXPECT_EQ(received->length, payload.size());
    EXPECT_TRUE(*received == tally_of(payload)) << "the bytes were changed on the way";
    tunnel->abort();
}

TEST_P(RealProxy, EchoesASmallExchange) {
    ScriptedServer sink(echo_until_eof);
    auto tunnel = start_tunnel(m_config, "127.0.0.1", sink.port());
    ASSERT_TRUE(tunnel.ok()) << tunnel.error();
    tunnel->admit(platform::current_process_id());
    Client ffmpeg(tunnel->local_port);
    ASSERT_TRUE(ffmpeg.send("\x03rtmp-like handshake"));
    // 20 is the length of the sent text: one control byte and 19 characters.
    EXPECT_EQ(ffmpeg.read_exactly(20), "\x03rtmp-like handshake");
    tunnel->abort();
}

TEST_P(RealProxy, ReachesATargetGivenByName) {
    ScriptedServer sink(echo_until_eof);
    // A host name rather than an address, so the proxy has to resolve it.
    auto tunnel = start_tunnel(m_config, "localhost", sink.port());
    ASSERT_TRUE(tunnel.ok()) << tunnel.error();
    tunnel->admit(platform::current_process_id());
    Client ffmpeg(tunnel->local_port);
    ASSERT_TRUE(ffmpeg.send("by name"));
    EXPECT_EQ(ffmpeg.read_exactly(7), "by name");
    tunnel->abort();
}

TEST_P(RealProxy, ProxyTestMeasuresTheHandshake) {
    ScriptedServer sink(wait_for_close);
    auto result = run_proxy_test_blocking(m_config, "127.0.0.1", sink.port());
    ASSERT_TRUE(result.ok()) << result.error();
    // The result is the handshake's duration, which must come in under the test limit.
    EXPECT_LT(*result, PROXY_TEST_TIMEOUT_MS);
}

// Gives names such as Loopback/RealProxy.EchoesASmallExchange/microsocks_password.
INSTANTIATE_TEST_SUITE_P(Loopback, RealProxy,
                         testing::Values(PeerCase{"tinyproxy", Server::tinyproxy, false},
                                         PeerCase{"tinyproxy_basic_auth", Server::tinyproxy, true},
                                         PeerCase{"microsocks", Server::microsocks, false},
                                         PeerCase{"microsocks_password", Server::microsocks, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RealProxyCredentials, RefusalsComeBackAsTheProxyGaveThem) {
    if (!TinyproxyServer::available() || !Socks5Server::available()) GTEST_SKIP() << "proxies are not installed";
    TinyproxyServer http(ProxyCredentials{"streamer", "pa55word"});
    Socks5Server socks(ProxyCredentials{"streamer", "pa55word"});
    ASSERT_NE(http.port(), 0);
    ASSERT_NE(socks.port(), 0);
    ScriptedServer sink(wait_for_close);

    struct Case {
        ProxyConfig proxy;
        std::string expected;
    };
    // Each expected text is the tunnel's error carrying the proxy's own status line or SOCKS5
    // failure reason.
    const Case cases[] = {
        {{"http", "127.0.0.1", http.port(), {}, {}},
         "proxy CONNECT failed: HTTP/1.0 407 Proxy Authentication Required"},
        // tinyproxy answers wrong credentials with 401, not 407.
        {{"http", "127.0.0.1", http.port(), "streamer", "wrong"}, "proxy CONNECT failed: HTTP/1.0 401 Unauthorized"},
        {{"socks5", "127.0.0.1", socks.port(), {}, {}}, "socks5 connect: No acceptable auth methods"},
        {{"socks5", "127.0.0.1", socks.port(), "streamer", "wrong"}, "socks5 connect: Password auth failure, code: 2"},
    };
    for (const auto& c : cases) {
        auto result = run_proxy_test_blocking(c.proxy, "127.0.0.1", sink.port());
        // Success is turned into "ok" so an unexpected success shows as a readable mismatch.
        EXPECT_EQ(result.ok() ? "ok" : result.error(), c.expected);
    }
}

// Settings of the other type against a real proxy of each kind: what it does (waits, or closes)
// is told with the type to check.
TEST(RealProxyOfTheOtherType, IsToldWithTheTypeToCheck) {
    if (!TinyproxyServer::available() || !Socks5Server::available()) GTEST_SKIP() << "proxies are not installed";
    // Both servers run without credentials, so only the type mismatch can cause a failure.
    TinyproxyServer http(std::nullopt);
    Socks5Server socks(std::nullopt);
    ASSERT_NE(http.port(), 0);
    ASSERT_NE(socks.port(), 0);
    ScriptedServer sink(wait_for_close);
    // The address is part of the timeout text expected below.
    const std::string http_address = "127.0.0.1:" + std::to_string(http.port());
    struct Case {
        ProxyConfig proxy;
        std::string expected;
    };
    const Case cases[] = {
        {{"socks5", "127.0.0.1", http.port(), {}, {}},
         "proxy test timed out after 1500ms: the proxy " + http_address +
             " took the connection but gave no SOCKS5 answer; check the proxy type: is it a SOCKS5 proxy?"},
        {{"http", "127.0.0.1", socks.port(), {}, {}},
         "proxy closed before response: the proxy ended the connection without an HTTP answer; check the proxy "
         "type: is it an HTTP proxy?"},
    };
    for (const auto& c : cases) {
        // The 1500 ms limit is the one the first expected text names: tinyproxy waits on a SOCKS5
        // greeting until the limit, while microsocks closes on an HTTP request.
        auto result = run_proxy_test(c.proxy, "127.0.0.1", sink.port(), 1500);
        EXPECT_EQ(result.ok() ? "ok" : result.error(), c.expected) << c.proxy.kind;
    }
}

}  // namespace
}  // namespace orvanto::proxy_tunnel
