/*
 * Tests the local HTTP page server: its checks on Host, Origin, the secret, accepted encodings and
 * the JSON content type; the page file set with its injected host script; and, through real
 * loopback requests, how POSTs under /invoke/ and /host/ reach the bridge. PageServerCalls starts
 * one server per test with a fixed secret and itself as PageBridgeHost, counting echo commands and
 * recording opened URLs. Each request goes over a fresh connection, and the answer is reduced to
 * its status code and body.
 */
#include "platform/page_server/page_server.h"

#include <atomic>
#include <string>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "platform/page_server/page_files.h"
#include "platform/page_server/request_checks.h"

namespace orvanto::platform {
namespace {

TEST(PageServerChecks, HostAndOriginMustNameThisServer) {
    struct Case {
        const char* text;
        bool host;
        bool origin;
    };
    const Case cases[] = {
        {"127.0.0.1:8123", true, false},
        {"localhost:8123", true, false},
        {"LocalHost:8123", true, false},
        {"http://127.0.0.1:8123", false, true},
        {"http://localhost:8123", false, true},
        {"127.0.0.1:8124", false, false},
        {"127.0.0.1", false, false},
        {"127.0.0.1:8123.attacker.example", false, false},
        {"attacker.example:8123", false, false},
        {"127.0.0.2:8123", false, false},
        {"[::1]:8123", false, false},
        {"http://127.0.0.1:8124", false, false},
        {"https://127.0.0.1:8123", false, false},
        {"http://attacker.example", false, false},
        {"null", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_own_host(c.text, 8123), c.host) << c.text;
        EXPECT_EQ(is_own_origin(c.text, 8123), c.origin) << c.text;
    }
    EXPECT_TRUE(is_own_host("127.0.0.1", 80));
}

TEST(PageServerChecks, SecretsCompareWhole) {
    const std::string secret = "0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(secrets_equal(secret, secret));
    // Equality needs the same length and every byte, so a prefix, an extension, a single changed
    // byte or all zero bytes each fail.
    for (std::string given : {std::string(), secret.substr(0, 31), secret + "0", std::string("1") + secret.substr(1),
                              secret.substr(0, 31) + "0", std::string(32, '\0')})
        EXPECT_FALSE(secrets_equal(secret, given)) << given;

    EXPECT_TRUE(check_secret_form("A-_z09aaaaaaaaaaaaaaaaaaaaaaaaaaaa"));
    // A 31-character secret is too short, and a #, a space or a % anywhere makes the form invalid.
    for (const char* bad : {"short", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef#",
                            "0123456789abcdef 0123456789abcdef", "0123456789abcdef%0123456789abcdef"})
        EXPECT_FALSE(check_secret_form(bad)) << bad;
}

TEST(PageServerChecks, AcceptedEncodingsAndJsonType) {
    struct Case {
        const char* header;
        bool br;
        bool gzip;
    };
    // A q of zero in any spelling turns an encoding off even next to a wildcard, a wildcard grants
    // what is not named, and names must match whole tokens, ignoring case.
    const Case cases[] = {
        {"gzip, deflate, br", true, true},
        {"gzip, deflate", false, true},
        {"br;q=0, gzip;q=0.5", false, true},
        {"BR; Q=0.001", true, false},
        {"gzip;q=0.0", false, false},
        {"*", true, true},
        {"*, gzip;q=0", true, false},
        {"gzip;q=0, *", true, false},
        {"identity", false, false},
        {"gzipx, xbr", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accepts_encoding(c.header, "br"), c.br) << c.header;
        EXPECT_EQ(accepts_encoding(c.header, "gzip"), c.gzip) << c.header;
    }
    for (const char* type : {"application/json", "Application/JSON", "application/json; charset=utf-8"})
        EXPECT_TRUE(is_json_type(type)) << type;
    for (const char* type : {"", "text/plain", "application/jsonx", "application/x-www-form-urlencoded"})
        EXPECT_FALSE(is_json_type(type)) << type;
}

TEST(PageFiles, TheHostScriptComesBeforeThePagesOwnScripts) {
    // The host script tag goes right after the opening head tag, before the page's own scripts, or
    // at the very start when there is no head.
    EXPECT_EQ(with_script_first("<html><head><script src=\"/a.js\"></script></head></html>", "/h.js"),
              "<html><head><script src=\"/h.js\"></script><script src=\"/a.js\"></script></head></html>");
    EXPECT_EQ(with_script_first("<p>no head</p>", "/h.js"), "<script src=\"/h.js\"></script><p>no head</p>");
    EXPECT_NE(http_host_script(true).find("nativeDialog: true"), std::string::npos);
    EXPECT_NE(http_host_script(false).find("nativeDialog: false"), std::string::npos);

    // With the script built in, / serves the same entry as /index.html; without it, the script
    // path is absent and the index page's identity does not mention it.
    auto with_script = PageFiles::build(true, false);
    ASSERT_TRUE(with_script) << with_script.error();
    ASSERT_TRUE(with_script->find(HOST_SCRIPT_PATH));
    EXPECT_EQ(with_script->find("/"), with_script->find("/index.html"));
    auto mock = PageFiles::build(false, false);
    ASSERT_TRUE(mock);
    EXPECT_FALSE(mock->find(HOST_SCRIPT_PATH));
    EXPECT_EQ(mock->find("/index.html")->identity.find(HOST_SCRIPT_PATH), std::string::npos);
}

// Calls in process, with a stand-in command table and dialogs.
class PageServerCalls : public ::testing::Test, public PageBridgeHost {
protected:
    void SetUp() override {
        PageServerOptions options;
        options.secret = SECRET;
        // The access rights are taken from the app's own context, and the handler accepts only
        // echo, answering with the arguments' dump.
        options.access = config::build_app_context().access;
        options.plugins = {ShellPlugin::dialog, ShellPlugin::opener};
        options.host = this;
        options.invoke = [this](Invocation& invocation) {
            if (invocation.command != "echo") return false;
            ++m_commands;
            invocation.reply(invocation.args.dump());
            return true;
        };
        auto started = PageServer::start(std::move(options));
        ASSERT_TRUE(started) << started.error();
        m_server = std::move(*started);
    }

    void pick_path(const PickPathRequest& request, std::shared_ptr<BridgeReply> reply) override {
        reply->resolve_json(nlohmann::json(request.title + (request.directory ? " (folder)" : "")).dump());
    }
    void open_url(const std::string& url, std::shared_ptr<BridgeReply> reply) override {
        m_opened = url;
        reply->resolve_json("null");
    }

    // Sends one raw HTTP/1.1 request with this server's Host and secret headers and Connection:
    // close, then reads until the server closes.
    std::string post(const std::string& target, const std::string& body) {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::make_address_v4("127.0.0.1"), m_server->port()});
        const std::string request = "POST " + target +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_server->port()) +
                                    "\r\nX-Orvanto-Secret: " + SECRET +
                                    "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        asio::write(socket, asio::buffer(request));
        std::string text;
        std::error_code error;
        asio::read(socket, asio::dynamic_buffer(text), error);
        auto head_end = text.find("\r\n\r\n");
        if (head_end == std::string::npos) return "no answer";
        // Bytes 9 to 11 are the status code after "HTTP/1.1 "; for example "HTTP/1.1 200 OK" gives
        // "200".
        return text.substr(9, 3) + " " + text.substr(head_end + 4);
    }

    static constexpr const char* SECRET = "a-caller-kept-secret-of-32-chars";
    std::unique_ptr<PageServer> m_server;
    std::atomic<int> m_commands{0};
    std::string m_opened;
};

TEST_F(PageServerCalls, HandsEachCallToTheBridge) {
    struct Case {
        const char* target;
        std::string body;
        const char* answer;
    };
    // An empty body reaches echo as {}, a percent-encoded path is decoded, bytes after the JSON
    // make it invalid, and pick-path uses the default titles; three echo calls succeed in all.
    const Case cases[] = {
        {"/invoke/echo", R"({"a":[1,2]})", R"(200 {"a":[1,2]})"},
        {"/invoke/echo", "", "200 {}"},
        {"/invoke/ech%6F", "{}", "200 {}"},
        {"/invoke/missing", "{}", "400 Command missing not found"},
        {"/invoke/echo", std::string("{\"a\":1}\0junk", 12), "400 arguments are not valid JSON"},
        {"/host/pick-path", R"({"directory":true})", R"x(200 "Select a folder (folder)")x"},
        {"/host/pick-path", R"({"title":"Pick"})", R"(200 "Pick")"},
        {"/host/pick-path", "[]", "400 expected a JSON object"},
        {"/host/open-url", R"({"url":"file:///etc/passwd"})", "400 "},
        {"/host/open-url", R"({"url":"https://example.com/help"})", "200 null"},
        {"/host/other", "{}", "404 not found"},
    };
    for (const auto& c : cases) {
        auto answer = post(c.target, c.body);
        // The access rights' own refusal text is theirs to word.
        if (std::string_view(c.answer) == "400 ") {
            EXPECT_TRUE(answer.starts_with("400 ")) << c.target << answer;
        } else {
            EXPECT_EQ(answer, c.answer) << c.target;
        }
    }
    EXPECT_EQ(m_commands, 3);
    EXPECT_EQ(m_opened, "https://example.com/help");
}

TEST_F(PageServerCalls, GivesItsAddressAndRefusesASecondServerOnItsPort) {
    EXPECT_EQ(m_server->secret(), SECRET);
    EXPECT_EQ(m_server->page_address(),
              "http://127.0.0.1:" + std::to_string(m_server->port()) + "/#" + std::string(SECRET));

    // Starting a second server on a taken port fails with an error naming that port.
    PageServerOptions again;
    again.port = m_server->port();
    auto second = PageServer::start(std::move(again));
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("port " + std::to_string(m_server->port())), std::string::npos) << second.error();

    PageServerOptions weak;
    weak.secret = "short";
    EXPECT_FALSE(PageServer::start(std::move(weak)));

    // Default options make a fresh 32-character secret of their own.
    auto fresh = PageServer::start(PageServerOptions{});
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ((*fresh)->secret().size(), 32u);  // 128 bits as hex
    EXPECT_NE((*fresh)->secret(), SECRET);

    // Stopping twice must be harmless.
    m_server->stop();
    m_server->stop();
}

}  // namespace
}  // namespace orvanto::platform
