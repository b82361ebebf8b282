/*
 * Table-driven checks of parse. Valid inputs are compared on their serialized href and on host,
 * port, path and query. Invalid inputs are compared on the exact error text. One case covers
 * ill-formed UTF-8. Everything goes through parse alone, so href shows what parse has already
 * normalized: the lower-cased scheme, percent-encoding, removed dot segments, dropped default
 * ports and converted special-scheme hosts.
 */
#include "url/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvanto::url {
namespace {

struct ParsedCase {
    std::string input;
    std::string href;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::string path;
    std::optional<std::string> query;
};

TEST(UrlParse, ComponentsOfValidAddresses) {
    const ParsedCase cases[] = {
        // Non-special schemes keep an opaque host as written.
        {"rtmp://live.example.com/app/key", "rtmp://live.example.com/app/key", "live.example.com", {}, "/app/key", {}},
        {"RTMP://Live.Example.COM:1935/app", "rtmp://Live.Example.COM:1935/app", "Live.Example.COM", 1935, "/app", {}},
        {"rtmp://host", "rtmp://host", "host", {}, "", {}},
        {"rtmp://host/live/key?a=1", "rtmp://host/live/key?a=1", "host", {}, "/live/key", "a=1"},
        {"rtmp://host/live?", "rtmp://host/live?", "host", {}, "/live", ""},
        {"rtmp://user:pw@host:99/x#frag", "rtmp://user:pw@host:99/x#frag", "host", 99, "/x", {}},
        {"rtmp://host/a b/\"c\"?q r", "rtmp://host/a%20b/%22c%22?q%20r", "host", {}, "/a%20b/%22c%22", "q%20r"},
        {"rtmp://host/caf\xC3\xA9", "rtmp://host/caf%C3%A9", "host", {}, "/caf%C3%A9", {}},
        {"rtmp://host/a/./b/../c", "rtmp://host/a/c", "host", {}, "/a/c", {}},
        {"rtmp://h\xC3\xA9st/x", "rtmp://h%C3%A9st/x", "h%C3%A9st", {}, "/x", {}},
        {"rtmp://[0:0::1]:1936/x", "rtmp://[::1]:1936/x", "[::1]", 1936, "/x", {}},
        {"rtmp:///live", "rtmp:///live", "", {}, "/live", {}},
        {"rtmp:/live/key", "rtmp:/live/key", {}, {}, "/live/key", {}},
        {"  rtmp://ho\tst/x \n", "rtmp://host/x", "host", {}, "/x", {}},
        {"rtmp://host:0/x", "rtmp://host:0/x", "host", 0, "/x", {}},
        {"rtmp://host:/x", "rtmp://host/x", "host", {}, "/x", {}},
        // Special schemes: domains lower-cased and through IDNA, IPv4 forms, default ports dropped.
        {"HTTPS://EXAMPLE.com:443/a", "https://example.com/a", "example.com", {}, "/a", {}},
        {"http://example.com:8080", "http://example.com:8080/", "example.com", 8080, "/", {}},
        {"http://fa\xC3\x9F.example/", "http://xn--fa-hia.example/", "xn--fa-hia.example", {}, "/", {}},
        {"http://B\xC3\xBC"
         "cher.DE/",
         "http://xn--bcher-kva.de/",
         "xn--bcher-kva.de",
         {},
         "/",
         {}},
        {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", {}, "/", {}},
        {"http://0xffffffff/", "http://255.255.255.255/", "255.255.255.255", {}, "/", {}},
        {"http://192.168.0.010./", "http://192.168.0.8/", "192.168.0.8", {}, "/", {}},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "[1:0:0:2::3]", {}, "/", {}},
        {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/", "[::ffff:c0a8:1]", {}, "/", {}},
        {"https:example.org", "https://example.org/", "example.org", {}, "/", {}},
        {"http://ex%41mple.com\\a\\b", "http://example.com/a/b", "example.com", {}, "/a/b", {}},
        {"http://h/?it's", "http://h/?it%27s", "h", {}, "/", "it%27s"},
        {"file:///C|/demo", "file:///C:/demo", "", {}, "/C:/demo", {}},
        {"file://localhost/etc", "file:///etc", "", {}, "/etc", {}},
        // Opaque paths.
        {"mailto:someone@example.org", "mailto:someone@example.org", {}, {}, "someone@example.org", {}},
    };
    // ASSERT_TRUE returns from the whole test, so the first input that fails to parse ends the
    // loop, and SCOPED_TRACE names that input in every message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse(c.input);
        ASSERT_TRUE(url.ok()) << url.error();
        EXPECT_EQ(url->href(), c.href);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(url->query, c.query);
    }
}

TEST(UrlParse, SchemeIsLowerCasedAndUserInfoSeparated) {
    // The rows expect the password after the first colon and the host after the last @. The @
    // inside p@ss therefore stays in the password, percent-encoded, while the lone % of us%er is
    // kept as written.
    auto url = parse("RtMp://us%er:p@ss@host/x");
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->scheme, "rtmp");
    EXPECT_EQ(url->username, "us%er");
    EXPECT_EQ(url->password, "p%40ss");
    EXPECT_EQ(url->host, "host");
}

TEST(UrlParse, FailureTexts) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "relative URL without a base"},
        {"live.example.com/app", "relative URL without a base"},
        {"//host/app", "relative URL without a base"},
        {"1rtmp://host", "relative URL without a base"},
        {"rtmp", "relative URL without a base"},
        {"http://", "empty host"},
        {"https://:443/x", "empty host"},
        {"rtmp://:1935/x", "empty host"},
        {"rtmp://user@/x", "empty host"},
        {"rtmp://host:65536/x", "invalid port number"},
        {"rtmp://host:19x5/x", "invalid port number"},
        {"rtmp://host:99999999999999999999/x", "invalid port number"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://1.2.3.4.5/", "invalid IPv4 address"},
        {"http://example.09/", "invalid IPv4 address"},
        {"http://[::1/", "invalid IPv6 address"},
        {"rtmp://[1::2::3]/x", "invalid IPv6 address"},
        {"rtmp://[1:2:3]/x", "invalid IPv6 address"},
        {"rtmp://[::1.2.3]/x", "invalid IPv6 address"},
        {"rtmp://ho^st/x", "invalid domain character"},
        {"rtmp://a<b/x", "invalid domain character"},
        {"http://exa%23mple.org/", "invalid domain character"},
        {"http://ex ample.org/", "invalid domain character"},
        {"http://\xC3\xBC<.de/", "invalid domain character"},
        {"http://xn--zz.com/", "invalid international domain name"},
        {"http://\xC3\xBC-.de/", "invalid international domain name"},
        {"http://%FF.com/", "invalid international domain name"},
    };
    for (const auto& [input, text] : cases) {
        SCOPED_TRACE(input);
        auto url = parse(input);
        // The href in the message is only evaluated when this assertion fails, that is when parse
        // returned a URL, so the arrow is never applied to an error.
        ASSERT_FALSE(url.ok()) << url->href();
        EXPECT_EQ(url.error(), text);
    }
}

TEST(UrlParse, IllFormedUtf8BecomesReplacementCharacter) {
    // Splitting the literal keeps b from being read as a further hex digit of the escape. The byte
    // FF is not valid UTF-8, so it becomes U+FFFD, whose bytes EF BF BD are then percent-encoded
    // in the path.
    auto url = parse(
        "rtmp://host/a\xFF"
        "b");
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->path(), "/a%EF%BF%BDb");
}

}  // namespace
}  // namespace orvanto::url
