#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "loopback_peers.h"
#include "proxy_tunnel/http_connect.h"
#include "proxy_tunnel/proxy_test.h"

namespace orvanto::proxy_tunnel {
namespace {

using namespace orvanto::test;
using namespace std::string_literals;

constexpr std::uint64_t LIMIT_MS = 3000;

std::string outcome_text(const Result<std::uint64_t>& result) { return result.ok() ? "ok" : result.error(); }

// A port that refuses connections: bound once, then released.
std::uint16_t closed_port() {
    asio::io_context context;
    tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

const std::string CLOSED_WITHOUT_HTTP_ANSWER =
    "proxy closed before response: the proxy ended the connection without an HTTP answer; check the proxy type: is it "
    "an HTTP proxy?";

TEST(ProxyTest, ReportsTheHttpHandshakeOutcome) {
    struct Case {
        const char* name;
        std::vector<std::string> writes;  // the proxy's answer, write by write, then it closes
        std::string expected;
    };
    std::vector<std::string> one_byte_each;
    for (char c : std::string("HTTP/1.1 200 OK\r\nProxy-agent: slow\r\n\r\n")) one_byte_each.emplace_back(1, c);
    const Case cases[] = {
        {"accepted", {"HTTP/1.1 200 Connection established\r\n\r\n"}, "ok"},
        {"one byte per write", one_byte_each, "ok"},
        {"bytes after the head", {"HTTP/1.0 200 OK\r\n\r\n\x01\x02\x03"}, "ok"},
        {"refused",
         {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n"},
         "proxy CONNECT failed: HTTP/1.1 407 Proxy Authentication Required"},
        {"closed before the blank line", {"HTTP/1.1 200 OK\r\n"}, CLOSED_WITHOUT_HTTP_ANSWER},
        // What a SOCKS5 proxy does with a CONNECT request: "C" is no version it knows.
        {"closed at once", {}, CLOSED_WITHOUT_HTTP_ANSWER},
        {"too large", {std::string(8193, 'x')}, "proxy response too large"},
        {"not UTF-8", {"HTTP/1.1 200 \xff\r\n\r\n"}, "proxy CONNECT failed: "},
    };
    for (const auto& c : cases) {
        ScriptedServer proxy([&c](tcp::socket& socket) {
            read_request_head(socket);
            for (const auto& piece : c.writes) write_all(socket, piece);
        });
        auto result =
            run_proxy_test(ProxyConfig{"https", "127.0.0.1", proxy.port(), {}, {}}, "ingest.example", 1935, LIMIT_MS);
        EXPECT_EQ(outcome_text(result), c.expected) << c.name;
        if (result.ok()) {
            EXPECT_LT(*result, LIMIT_MS) << c.name;
        }
    }
}

TEST(ProxyTest, ReportsTheSocks5HandshakeOutcome) {
    struct Case {
        const char* name;
        std::optional<std::string> user, pass;
        std::string method_reply, auth_reply, connect_reply;
        std::string expected;
    };
    const std::string bound = std::string("\x01\x7f\x00\x00\x01\x00\x50", 7);
    const Case cases[] = {
        {"no authentication", {}, {}, "\x05\x00"s, "", "\x05\x00\x00"s + bound, "ok"},
        {"password accepted", "u", "p", "\x05\x02"s, "\x01\x00"s, "\x05\x00\x00"s + bound, "ok"},
        {"password refused", "u", "p", "\x05\x02"s, "\x01\x01"s, "", "socks5 connect: Password auth failure, code: 1"},
        {"no acceptable method", {}, {}, "\x05\xff"s, "", "", "socks5 connect: No acceptable auth methods"},
        {"password not offered", {}, {}, "\x05\x02"s, "", "", "socks5 connect: Authorization required"},
        {"wrong version",
         {},
         {},
         "\x04\x00"s,
         "",
         "",
         "socks5 connect: Invalid response version; check the proxy type: is it a SOCKS5 proxy?"},
        // An HTTP proxy's answer to the greeting: "HTTP/1.1 400 ...".
        {"an HTTP proxy",
         {},
         {},
         "HTTP/1.1 400 Bad Request\r\n\r\n"s,
         "",
         "",
         "socks5 connect: Invalid response version; check the proxy type: is it a SOCKS5 proxy?"},
        {"target refused", {}, {}, "\x05\x00"s, "", "\x05\x05\x00"s + bound, "socks5 connect: Connection refused"},
        // Ends of the stream where an answer was due; "x" stands for no answer at all.
        {"closed instead of choosing a method",
         {},
         {},
         "",
         "",
         "",
         "socks5 connect: the proxy ended the connection without a SOCKS5 answer; check the proxy type: is it a "
         "SOCKS5 proxy?"},
        {"closed instead of answering the password", "u", "p", "\x05\x02"s, "x", "",
         "socks5 connect: the proxy ended the connection without answering the user name and password"},
        {"closed instead of answering the request",
         {},
         {},
         "\x05\x00"s,
         "",
         "x",
         "socks5 connect: the proxy ended the connection without answering the request for 10.0.0.1:80: it refuses "
         "that target, or cannot reach it"},
    };
    for (const auto& c : cases) {
        ScriptedServer proxy([&c](tcp::socket& socket) {
            std::string greeting = read_exactly(socket, 2);
            read_exactly(socket, greeting.size() == 2 ? std::uint8_t(greeting[1]) : 0);
            write_all(socket, c.method_reply);
            if (!c.auth_reply.empty()) {
                std::string auth = read_exactly(socket, 2);
                auth += read_exactly(socket, std::uint8_t(auth.back()) + 1);
                read_exactly(socket, std::uint8_t(auth.back()));
                if (c.auth_reply != "x") write_all(socket, c.auth_reply);
            }
            if (!c.connect_reply.empty()) {
                read_exactly(socket, 10);  // CONNECT for an IPv4 target
                if (c.connect_reply != "x") write_all(socket, c.connect_reply);
            }
        });
        auto result =
            run_proxy_test(ProxyConfig{"socks5", "127.0.0.1", proxy.port(), c.user, c.pass}, "10.0.0.1", 80, LIMIT_MS);
        EXPECT_EQ(outcome_text(result), c.expected) << c.name;
    }
}

TEST(ProxyTest, FailsWithoutAProxyToTalkTo) {
    struct Case {
        ProxyConfig proxy;
        std::string expected;
    };
    const std::uint16_t port = closed_port();
    // A label longer than 63 bytes has no address, and the resolver knows it without asking anyone.
    const std::string nameless = std::string(64, 'a') + ".invalid";
    const Case cases[] = {
        {{"ftp", "127.0.0.1", port, {}, {}}, "unsupported proxy kind: ftp"},
        {{" HTTP", "127.0.0.1", port, {}, {}}, "unsupported proxy kind:  http"},
        {{"socks4", "127.0.0.1", port, {}, {}}, "unsupported proxy kind: socks4"},
        {{"", "127.0.0.1", port, {}, {}}, "unsupported proxy kind: "},
        {{"SOCKS5", "127.0.0.1", port, "", ""},
         "socks5 connect: Invalid auth values: username length should between 1 to 255"},
        {{"http", "127.0.0.1", port, {}, {}}, "proxy dial: Connection refused"},
        {{"socks", "127.0.0.1", port, {}, {}}, "socks5 connect: Proxy server unreachable"},
        {{"http", nameless, port, {}, {}}, "proxy dial: could not resolve to any address"},
        {{"socks5", nameless, port, {}, {}}, "socks5 connect: Proxy server unreachable"},
    };
    // Each text is the failure's own, not the time-out's: none of them waited for the limit.
    for (const auto& c : cases) {
        EXPECT_EQ(outcome_text(run_proxy_test(c.proxy, "ingest.example", 1935, LIMIT_MS)), c.expected);
    }
}

TEST(ProxyTest, ATargetHostThatWouldAddHeadersIsRefusedBeforeDialing) {
    // The target host of a test comes from the page; its text goes into the request line.
    ScriptedServer proxy([](tcp::socket& socket) { wait_for_close(socket); });
    for (const char* host : {"a.example\r\nX-Injected: 1", "a.example\n", "a example", "a.example\x7f"}) {
        EXPECT_EQ(
            outcome_text(run_proxy_test(ProxyConfig{"http", "127.0.0.1", proxy.port(), {}, {}}, host, 443, LIMIT_MS)),
            proxy_tunnel::http_connect::UNSAFE_TARGET_HOST_TEXT)
            << host;
    }
    EXPECT_TRUE(proxy_tunnel::http_connect::is_request_safe_host("[::1]"));
    EXPECT_TRUE(proxy_tunnel::http_connect::is_request_safe_host("ingest.example"));
}

// A proxy of the other type takes the connection and waits for a request it can read; the text
// says so and which type to check.
TEST(ProxyTest, AProxyThatNeverAnswersRunsIntoTheLimit) {
    ScriptedServer proxy([](tcp::socket& socket) { wait_for_close(socket); });
    const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
    struct Case {
        const char* kind;
        std::string expected;
    };
    const Case cases[] = {
        {"http", "proxy test timed out after 300ms: the proxy " + address +
                     " took the connection but gave no HTTP answer; check the proxy type: is it an HTTP proxy?"},
        {"socks5", "proxy test timed out after 300ms: the proxy " + address +
                       " took the connection but gave no SOCKS5 answer; check the proxy type: is it a SOCKS5 proxy?"},
    };
    for (const auto& c : cases) {
        auto started = std::chrono::steady_clock::now();
        auto result =
            run_proxy_test(ProxyConfig{c.kind, "127.0.0.1", proxy.port(), {}, {}}, "ingest.example", 1935, 300);
        auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(outcome_text(result), c.expected);
        EXPECT_GE(waited, 300ms);
    }
}

TEST(ProxyTest, SimultaneousTestsFinishIndependently) {
    // The silent proxy keeps its test waiting until the quick one has answered, however long
    // that takes on a loaded machine, and then closes.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ScriptedServer silent([released](tcp::socket& socket) {
        read_request_head(socket);
        released.wait();
    });
    ScriptedServer quick([](tcp::socket& socket) {
        read_request_head(socket);
        write_all(socket, "HTTP/1.1 200 OK\r\n\r\n");
    });
    auto slow = std::async(std::launch::async, [&] {
        return run_proxy_test(ProxyConfig{"http", "127.0.0.1", silent.port(), {}, {}}, "a.example", 1, 60000);
    });
    auto fast = std::async(std::launch::async, [&] {
        return run_proxy_test(ProxyConfig{"http", "127.0.0.1", quick.port(), {}, {}}, "b.example", 2, 60000);
    });
    EXPECT_EQ(outcome_text(fast.get()), "ok");
    EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout) << "the silent proxy's test ended first";
    release.set_value();
    EXPECT_NE(outcome_text(slow.get()), "ok");
}

}  // namespace
}  // namespace orvanto::proxy_tunnel
