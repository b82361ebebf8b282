/*
 * Tests the parts of the proxy handshakes that touch no socket: building an HTTP CONNECT request,
 * assembling and checking the proxy's response head, and building and checking SOCKS5 messages.
 * Each function takes a config, bytes or reply fields and returns a string or a result, and the
 * tests compare its ok state, value or error text with exact expected strings. The SOCKS5 checks
 * follow the exchange's order: a plan holding greeting, auth request and connect request, then the
 * method choice, the password reply and the connect reply.
 */
#include <gtest/gtest.h>

#include <string>

#include "proxy_tunnel/http_connect.h"
#include "proxy_tunnel/socks5.h"
#include "proxy_tunnel/tunnel.h"

namespace orvanto::proxy_tunnel {
namespace {

// ProxyConfig is filled by position: type, host, port, user, password.
ProxyConfig http_proxy(std::optional<std::string> user, std::optional<std::string> pass) {
    return ProxyConfig{"http", "127.0.0.1", 3128, std::move(user), std::move(pass)};
}

TEST(ConnectRequest, CarriesCredentialsOnlyWhenBothArePresent) {
    const std::string plain = "CONNECT live.example:1935 HTTP/1.1\r\nHost: live.example:1935\r\n\r\n";
    struct Case {
        std::optional<std::string> user, pass;
        std::string expected;
    };
    // The header appears only when both credentials are set. Empty strings still count as set, so
    // the last case carries a header.
    const Case cases[] = {
        {std::nullopt, std::nullopt, plain},
        {"alice", std::nullopt, plain},
        {std::nullopt, "secret", plain},
        {"alice", "s3cret",
         "CONNECT live.example:1935 HTTP/1.1\r\nHost: live.example:1935\r\n"
         "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n"},
        {"", "",
         "CONNECT live.example:1935 HTTP/1.1\r\nHost: live.example:1935\r\nProxy-Authorization: Basic Og==\r\n\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http_connect::build_connect_request(http_proxy(c.user, c.pass), "live.example", 1935), c.expected);
    }
}

TEST(ConnectRequest, WritesTheHostAsGiven) {
    // The host is written unchanged, without brackets for IPv6 and without lowercasing, and port 0
    // is accepted.
    EXPECT_EQ(http_connect::build_connect_request(http_proxy({}, {}), "::1", 80),
              "CONNECT ::1:80 HTTP/1.1\r\nHost: ::1:80\r\n\r\n");
    EXPECT_EQ(http_connect::build_connect_request(http_proxy({}, {}), "Live.EXAMPLE", 0),
              "CONNECT Live.EXAMPLE:0 HTTP/1.1\r\nHost: Live.EXAMPLE:0\r\n\r\n");
}

TEST(ResponseHead, AssemblesAHeadFromOneByteReads) {
    http_connect::ResponseHead head;
    const std::string response = "HTTP/1.1 200 OK\r\nVia: x\r\n\r\n";
    // Every byte except the last leaves the head incomplete; the final byte of the blank line
    // completes it.
    for (std::size_t i = 0; i + 1 < response.size(); ++i) {
        ASSERT_EQ(head.append(response.substr(i, 1)), http_connect::HeadState::incomplete) << i;
    }
    EXPECT_EQ(head.append(response.substr(response.size() - 1)), http_connect::HeadState::complete);
    EXPECT_TRUE(http_connect::check_connect_response(head.bytes()).ok());
}

TEST(ResponseHead, RefusesMoreThanTheLimitWithoutABlankLine) {
    http_connect::ResponseHead head;
    // 8192 bytes without a blank line are still incomplete, and one more byte makes 8193, which is
    // refused.
    EXPECT_EQ(head.append(std::string(8192, 'a')), http_connect::HeadState::incomplete);
    EXPECT_EQ(head.append("a"), http_connect::HeadState::too_large);

    // The blank line in the read that passes the limit still completes the head.
    http_connect::ResponseHead late;
    // 17 bytes of status line plus 8100 make 8117. The next append adds 204 more, for 8321, which
    // is past 8192, but it holds the blank line, so the head is complete.
    EXPECT_EQ(late.append("HTTP/1.1 200 OK\r\n" + std::string(8100, 'x')), http_connect::HeadState::incomplete);
    EXPECT_EQ(late.append(std::string(200, 'y') + "\r\n\r\n"), http_connect::HeadState::complete);
}

TEST(ConnectStatus, AcceptsOnlyA200WithinTheFirstTwelveBytes) {
    struct Case {
        std::string head;
        std::string error;  // empty: accepted
    };
    // The first twelve bytes must read exactly "HTTP/1.1 200" or "HTTP/1.0 200", so "2001" passes
    // while "20", lowercase, a leading space and HTTP/2.0 fail. Bare \n endings are accepted. The
    // error carries the status line without its ending, and a head with a stray high byte, even
    // one after the blank line, is refused with no status text at all.
    const Case cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
        {"HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n", ""},
        {"HTTP/1.1 200\r\n\r\n", ""},
        {"HTTP/1.1 2001 odd\r\n\r\n", ""},
        {"HTTP/1.1 200 OK\n\n", ""},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
         "proxy CONNECT failed: HTTP/1.1 407 Proxy Authentication Required"},
        {"HTTP/2.0 200 OK\r\n\r\n", "proxy CONNECT failed: HTTP/2.0 200 OK"},
        {"http/1.1 200 OK\r\n\r\n", "proxy CONNECT failed: http/1.1 200 OK"},
        {"HTTP/1.1 20\r\n\r\n", "proxy CONNECT failed: HTTP/1.1 20"},
        {" HTTP/1.1 200 OK\r\n\r\n", "proxy CONNECT failed:  HTTP/1.1 200 OK"},
        {"\r\n\r\n", "proxy CONNECT failed: "},
        {"HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n", "proxy CONNECT failed: "},
        {"HTTP/1.1 200 OK\r\n\r\n\xc3", "proxy CONNECT failed: "},
    };
    for (const auto& c : cases) {
        auto result = http_connect::check_connect_response(c.head);
        if (c.error.empty()) {
            EXPECT_TRUE(result.ok()) << c.head << " -> " << result.error();
        } else {
            ASSERT_FALSE(result.ok()) << c.head;
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

ProxyConfig socks_proxy(std::optional<std::string> user, std::optional<std::string> pass) {
    return ProxyConfig{"socks5", "127.0.0.1", 1080, std::move(user), std::move(pass)};
}

TEST(Socks5Plan, SendsLiteralsAsAddressesAndNamesAsDomains) {
    struct Case {
        std::string host;
        std::string expected;
    };
    // IP literals, IPv6 with or without brackets, go out as addresses. Everything else, "1.2.3"
    // and a bracketed IPv4 included, goes out as a domain carrying its own text.
    const Case cases[] = {
        {"10.1.2.3", std::string("\x05\x01\x00\x01\x0a\x01\x02\x03\x07\x8f", 10)},
        {"::1", std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + std::string("\x01\x07\x8f", 3)},
        {"live.example", std::string("\x05\x01\x00\x03\x0c", 5) + "live.example" + "\x07\x8f"},
        {"1.2.3", std::string("\x05\x01\x00\x03\x05", 5) + "1.2.3" + "\x07\x8f"},
        {"[::1]", std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + std::string("\x01\x07\x8f", 3)},
        {"[10.1.2.3]", std::string("\x05\x01\x00\x03\x0a", 5) + "[10.1.2.3]" + "\x07\x8f"},
    };
    for (const auto& c : cases) {
        auto plan = socks5::make_plan(socks_proxy({}, {}), c.host, 1935);
        ASSERT_TRUE(plan.ok()) << c.host;
        EXPECT_EQ(plan->connect_request, c.expected) << c.host;
    }
    // A 255-character name is the longest accepted; 256 fails with the error below.
    EXPECT_TRUE(socks5::make_plan(socks_proxy({}, {}), std::string(255, 'a'), 1).ok());
    auto overlong = socks5::make_plan(socks_proxy({}, {}), std::string(256, 'a'), 1);
    ASSERT_FALSE(overlong.ok());
    EXPECT_EQ(overlong.error(), "Target address is invalid: overlong domain");
}

TEST(Socks5Plan, OffersAuthenticationOnlyWithBothCredentials) {
    struct Case {
        std::optional<std::string> user, pass;
        std::string greeting, auth, error;
    };
    // Authentication is offered only when both credentials are set. An empty or 256-byte value
    // fails, and with both empty the username is reported first.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::string("\x05\x01\x00", 3), "", ""},
        {"alice", std::nullopt, std::string("\x05\x01\x00", 3), "", ""},
        {std::nullopt, "pw", std::string("\x05\x01\x00", 3), "", ""},
        {"alice", "pw", std::string("\x05\x02\x00\x02", 4), std::string("\x01\x05", 2) + "alice\x02pw", ""},
        {"", "", "", "", "Invalid auth values: username length should between 1 to 255"},
        {"alice", "", "", "", "Invalid auth values: password length should between 1 to 255"},
        {std::string(256, 'u'), "pw", "", "", "Invalid auth values: username length should between 1 to 255"},
        {"alice", std::string(256, 'p'), "", "", "Invalid auth values: password length should between 1 to 255"},
    };
    for (const auto& c : cases) {
        auto plan = socks5::make_plan(socks_proxy(c.user, c.pass), "live.example", 1935);
        if (!c.error.empty()) {
            ASSERT_FALSE(plan.ok());
            EXPECT_EQ(plan.error(), c.error);
            continue;
        }
        ASSERT_TRUE(plan.ok());
        EXPECT_EQ(plan->greeting, c.greeting);
        EXPECT_EQ(plan->auth_request, c.auth);
        EXPECT_EQ(plan->authenticate, !c.auth.empty());
    }
    auto longest = socks5::make_plan(socks_proxy(std::string(255, 'u'), std::string(255, 'p')), "h", 1);
    ASSERT_TRUE(longest.ok());
    // 513 bytes: the two 255-byte credentials plus three single bytes.
    EXPECT_EQ(longest->auth_request.size(), 1 + 1 + 255 + 1 + 255u);
}

TEST(Socks5Replies, MethodChoice) {
    struct Case {
        std::uint8_t version, method;
        bool offered;
        std::string error;  // empty: accepted
    };
    // Password (2) is accepted only if it was offered, and no-auth (0) is accepted either way.
    const Case cases[] = {
        {5, 0, false, ""},
        {5, 0, true, ""},
        {5, 2, true, ""},
        {5, 2, false, "Authorization required"},
        {5, 255, true, "No acceptable auth methods"},
        {5, 1, true, "Unknown auth method"},
        {4, 0, false, "Invalid response version"},
    };
    for (const auto& c : cases) {
        auto result = socks5::check_method_choice({c.version, c.method}, c.offered);
        EXPECT_EQ(result.ok() ? "" : result.error(), c.error) << int(c.method);
    }
    // On success the result holds the chosen method.
    EXPECT_EQ(*socks5::check_method_choice({5, 2}, true), socks5::Method::password);
}

TEST(Socks5Replies, PasswordAuthentication) {
    EXPECT_TRUE(socks5::check_auth_reply({1, 0}).ok());
    EXPECT_EQ(socks5::check_auth_reply({1, 1}).error(), "Password auth failure, code: 1");
    EXPECT_EQ(socks5::check_auth_reply({1, 255}).error(), "Password auth failure, code: 255");
    EXPECT_EQ(socks5::check_auth_reply({5, 0}).error(), "Invalid response version");
}

TEST(Socks5Replies, ConnectReply) {
    const char* codes[] = {"General SOCKS server failure", "Connection not allowed by ruleset",
                           "Network unreachable",          "Host unreachable",
                           "Connection refused",           "TTL expired",
                           "Command not supported",        "Address type not supported"};
    // Codes 1 to 8 map in order to codes[code - 1].
    for (std::uint8_t code = 1; code <= 8; ++code) {
        EXPECT_EQ(socks5::check_connect_reply({5, code, 0, 1}).error(), codes[code - 1]);
    }
    EXPECT_EQ(socks5::check_connect_reply({5, 9, 0, 1}).error(), "Unknown auth method");
    EXPECT_EQ(socks5::check_connect_reply({4, 0, 0, 1}).error(), "Invalid response version");
    EXPECT_EQ(socks5::check_connect_reply({5, 0, 1, 1}).error(), "Invalid reserved byte");
    EXPECT_EQ(socks5::check_connect_reply({5, 0, 0, 2}).error(), "Unknown address type");
    // Address types 1 and 4 have fixed reply sizes, and type 3 is length-prefixed instead.
    EXPECT_EQ(socks5::check_connect_reply({5, 0, 0, 1})->fixed_size, 6u);
    EXPECT_EQ(socks5::check_connect_reply({5, 0, 0, 4})->fixed_size, 18u);
    EXPECT_TRUE(socks5::check_connect_reply({5, 0, 0, 3})->length_prefixed);
}

}  // namespace
}  // namespace orvanto::proxy_tunnel
