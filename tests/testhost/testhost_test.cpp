/*
 * The tests start the test host once per suite as a child process over a temporary data folder
 * seeded with one session, read its port and secret from its log, and then drive it with raw
 * HTTP/1.1 requests over loopback. http builds a request with the page's default headers, send_raw
 * writes it with Connection: close and reads until the stream ends, and parse_answer splits that
 * text into status, head and body. Every test talks to the same host and the same sessions.json,
 * so state carries from one test to the next: the rename below stays, while the session created
 * for the repeated-key test is deleted again.
 */
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <zlib.h>

#include "support/peer.h"

namespace orvanto::test {
namespace {

using nlohmann::json;

struct HttpAnswer {
    int status = 0;  // 0: the host closed without an answer
    std::string content_type;
    std::string head;
    std::string body;
};

// Matches "\r\n" + name + ": " case-sensitively, so the status line is never taken for a header
// and an absent header gives "", which the tests compare against to assert a header is missing.
// For name "Vary", at lands on the CR and +4+4 skips the CRLF, the name and ": ".
std::string header_value(const std::string& head, const std::string& name) {
    auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

// Status 0 also covers text under 12 bytes or with no blank line ending the head. The status is
// the three characters at offset 9, just after "HTTP/1.1 ". The body is everything after the blank
// line, with no Content-Length or chunk handling, which relies on the request's Connection: close.
HttpAnswer parse_answer(const std::string& text) {
    HttpAnswer answer;
    auto head_end = text.find("\r\n\r\n");
    if (head_end == std::string::npos || text.size() < 12) return answer;
    answer.status = std::stoi(text.substr(9, 3));
    // Keeps the CRLF of the last header line so that header_value finds an end for that header
    // too.
    answer.head = text.substr(0, head_end + 2);
    answer.content_type = header_value(answer.head, "Content-Type");
    answer.body = text.substr(head_end + 4);
    return answer;
}

// One request, sent as written; Connection: close, so the answer ends where the stream does.
HttpAnswer send_raw(std::uint16_t port, const std::string& request) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    // The connect overload without an error_code throws on failure, so a host that is not running
    // fails the test rather than returning an empty answer.
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    std::error_code error;
    // A write error is ignored so the read still runs: a server that answers and closes before
    // taking the whole request still yields its answer.
    asio::write(socket, asio::buffer(request), error);
    std::string text;
    // Reads until end of stream. The end is reported through error, and the bytes that arrived
    // before it are kept in text.
    asio::read(socket, asio::dynamic_buffer(text), error);
    return parse_answer(text);
}

// 16 + MAX_WBITS makes zlib expect a gzip wrapper. Inflate runs once with Z_FINISH into a fixed 1
// MiB buffer, so an output larger than that, or a truncated stream, gives "" and fails the
// comparison.
std::string gunzip(const std::string& data) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return {};
    std::string out(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const bool ended = inflate(&stream, Z_FINISH) == Z_STREAM_END;
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return ended ? out : std::string();
}

// The video path does not exist and the streams list is empty, which is why start_all_streams
// later answers "No destinations configured".
const char* SEEDED_SESSIONS = R"([
  {
    "id": "seeded-1",
    "name": "Seeded",
    "video_source": {"path": "/nonexistent/video.mp4", "is_folder": false, "loop_enabled": true},
    "streams": [],
    "status": "Idle",
    "auto_reconnect": true,
    "encoder": "x264"
  }
])";

// One test host per suite: it starts with a sessions file in its own XDG data folder.
class TestHost : public ::testing::Test {
protected:
    // The sessions file is written before the host starts, because the host loads it only at
    // start-up. XDG_DATA_HOME, set through env, points the host's data folder into the temporary
    // directory.
    static void SetUpTestSuite() {
        data_home = new TempDir("orvanto-testhost");
        auto folder = data_home->path() / "com.kelmira.zentrova";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "sessions.json") << SEEDED_SESSIONS;

        auto log = data_home->path() / "host.log";
        host = new PeerProcess(
            {"/usr/bin/env", "XDG_DATA_HOME=" + data_home->path().string(), ORVANTO_TESTHOST, "--port", "0"}, log);
        // Polls the log every 50 ms, at most 1200 times (about 60 s). An ASSERT here only leaves
        // SetUpTestSuite, so port stays 0 and SetUp then fails each test.
        for (int i = 0; i < 1200 && port == 0; ++i) {
            std::string output = read_file(log);
            auto line_end = output.find('\n');
            // second_end stays npos until the secret line's newline is written, so a half-written
            // secret is never read.
            auto second_end = line_end == std::string::npos ? line_end : output.find('\n', line_end + 1);
            if (second_end != std::string::npos) {
                ASSERT_TRUE(output.starts_with("listening on ")) << output;
                ASSERT_EQ(output.substr(line_end + 1, 7), "secret ") << output;
                // The secret begins 8 characters after the first newline, that is after the
                // newline itself and "secret ". The port is the digits between the 13 characters
                // of "listening on " and that newline.
                secret = output.substr(line_end + 8, second_end - line_end - 8);
                port = static_cast<std::uint16_t>(std::stoi(output.substr(13, line_end - 13)));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // The host is deleted before the folder it writes into.
    static void TearDownTestSuite() {
        delete host;
        delete data_home;
    }
    void SetUp() override { ASSERT_NE(port, 0) << "the test host did not report its port"; }

    static std::filesystem::path sessions_file() {
        return data_home->path() / "com.kelmira.zentrova" / "sessions.json";
    }

    static inline TempDir* data_home = nullptr;
    static inline PeerProcess* host = nullptr;
    static inline std::uint16_t port = 0;
    static inline std::string secret;

    static std::string host_line() { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
    static std::string secret_line() { return "X-Orvanto-Secret: " + secret + "\r\n"; }

    // A request as the page makes it, unless headers say otherwise: then they replace the
    // defaults (Host, the secret and the JSON type) as a whole.
    static HttpAnswer http(const std::string& method, const std::string& target, const std::string& body = {},
                           std::optional<std::string> headers = std::nullopt) {
        // Given headers replace Host, the secret and the JSON type as a whole. Content-Length and
        // Connection: close are always appended, which lets the refusal cases omit single headers.
        std::string lines = headers ? *headers : host_line() + secret_line() + "Content-Type: application/json\r\n";
        return send_raw(port, method + " " + target + " HTTP/1.1\r\n" + lines + "Content-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }
};

TEST_F(TestHost, ServesThePageWithTheHostScriptFirstAndNoSecretInAnyFile) {
    auto page = http("GET", "/index.html");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    auto host_script = page.body.find("<script src=\"/orvanto-host.js\"></script>");
    ASSERT_NE(host_script, std::string::npos) << page.body;
    // The host script must precede every other script tag. If no other tag exists, find returns
    // npos and the check still passes.
    EXPECT_LT(host_script, page.body.find("<script", host_script + 1));
    EXPECT_EQ(http("GET", "/").body, page.body);
    EXPECT_EQ(http("GET", "/index.html?reload=1").status, 200);

    auto script = http("GET", "/orvanto-host.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.content_type, "text/javascript; charset=utf-8");
    EXPECT_NE(script.body.find("nativeDialog: true"), std::string::npos);
    for (const auto& file : {page, script}) {
        // Neither file may contain the secret. The page learns it only from the URL fragment.
        EXPECT_EQ(file.body.find(secret), std::string::npos);
        // The same as the desktop shell's page files carry.
        EXPECT_EQ(header_value(file.head, "Content-Security-Policy"),
                  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
                  "frame-src 'none'; child-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
                  "frame-ancestors 'none'");
        EXPECT_EQ(header_value(file.head, "X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(header_value(file.head, "Access-Control-Allow-Origin"), "");
    }
}

TEST_F(TestHost, ServesFilesInTheEncodingTheBrowserAccepts) {
    const std::string plain = http("GET", "/index.html").body;
    struct Case {
        const char* accept;
        const char* encoding;
    };
    // "br;q=0, gzip;q=0.5" picks gzip because q=0 refuses brotli. "gzip;q=0" leaves identity as
    // the only choice. An empty entry sends no Accept-Encoding header at all (see the ternary
    // below).
    const Case cases[] = {
        {"gzip, deflate, br", "gzip"},  // index.html carries the host script: no brotli copy of it
        {"gzip", "gzip"},
        {"br;q=0, gzip;q=0.5", "gzip"},
        {"gzip;q=0", ""},
        {"identity", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto answer = http("GET", "/index.html", "",
                           host_line() + (*c.accept ? "Accept-Encoding: " + std::string(c.accept) + "\r\n" : ""));
        EXPECT_EQ(answer.status, 200) << c.accept;
        EXPECT_EQ(header_value(answer.head, "Content-Encoding"), c.encoding) << c.accept;
        EXPECT_EQ(header_value(answer.head, "Vary"), "Accept-Encoding") << c.accept;
        // A gzip answer is inflated before the comparison, so every encoding must carry the same
        // bytes as the plain page.
        EXPECT_EQ(std::string(c.encoding) == "gzip" ? gunzip(answer.body) : answer.body, plain) << c.accept;
    }
    // The page's own files come as the build compressed them.
    auto logo = http("GET", "/logo.png", "", host_line() + "Accept-Encoding: br\r\n");
    EXPECT_EQ(header_value(logo.head, "Content-Encoding"), "br");
    // The brotli body is not decoded. It only has to differ from the plain file to show that a
    // compressed copy was sent.
    EXPECT_NE(logo.body, http("GET", "/logo.png").body);
}

TEST_F(TestHost, ServesAssetsAndNothingElse) {
    auto logo = http("GET", "/logo.png");
    EXPECT_EQ(logo.status, 200);
    EXPECT_EQ(logo.content_type, "image/png");
    EXPECT_TRUE(logo.body.starts_with("\x89PNG\r\n\x1a\n"));

    // A missing file, a directory, a path that climbs out of the root, a file name with a trailing
    // slash and route-like prefixes without a route all answer 404.
    for (const char* path : {"/missing.js", "/assets/", "/../CMakeLists.txt", "/index.html/", "/host", "/test"})
        EXPECT_EQ(http("GET", path).status, 404) << path;
}

TEST_F(TestHost, InvokesCommandsOnTheStoredSessions) {
    auto list = http("POST", "/invoke/list_sessions", "{}");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.content_type, "application/json; charset=utf-8");
    auto sessions = json::parse(list.body);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["id"], "seeded-1");
    // Besides the content, this checks that keys are written in sorted order, starting with
    // auto_reconnect, encoder and id.
    EXPECT_TRUE(list.body.starts_with(R"([{"auto_reconnect":true,"encoder":"x264","id":"seeded-1")")) << list.body;

    auto renamed = http("POST", "/invoke/rename_session", R"({"sessionId":"seeded-1","name":"Renamed"})");
    EXPECT_EQ(renamed.status, 200);
    EXPECT_EQ(renamed.body, "null");
    // The rename reaches sessions.json at once. It is never undone, so later tests see the name
    // "Renamed".
    EXPECT_NE(read_file(sessions_file()).find("\"Renamed\""), std::string::npos);

    auto logs = http("POST", "/invoke/get_logs", R"({"sessionId":"never-logged"})");
    EXPECT_EQ(logs.status, 200);
    EXPECT_EQ(logs.body, "[]");
    // An empty body is an empty argument object.
    EXPECT_EQ(http("POST", "/invoke/start_all_streams").body,
              R"([{"id":"seeded-1","ok":false,"error":"No destinations configured"}])");
}

TEST_F(TestHost, ARepeatedKeyInTheBodyKeepsItsLastValue) {
    auto video = data_home->path() / "clip.mp4";
    std::ofstream(video) << "x";
    // The stream object repeats stream_key, and the check below expects the second value. The
    // video path names the clip.mp4 written just above.
    std::string body = R"({"videoPath":")" + video.string() +
                       R"(","isFolder":false,"loopEnabled":false,"streams":[{"id":"d","platform":"custom",)"
                       R"("stream_key":"first","rtmp_url":"rtmp://127.0.0.1:1/live","stream_key":"second"}]})";
    auto created = http("POST", "/invoke/create_stream_session", body);
    ASSERT_EQ(created.status, 200) << created.body;
    auto id = json::parse(created.body).get<std::string>();
    auto session = json::parse(http("POST", "/invoke/get_session", json{{"sessionId", id}}.dump()).body);
    EXPECT_EQ(session["streams"][0]["stream_key"], "second");
    // Deleting the new session leaves the shared file with its single session for the tests that
    // follow.
    EXPECT_EQ(http("POST", "/invoke/delete_session", json{{"sessionId", id}}.dump()).body, "null");
}

TEST_F(TestHost, RejectsWithThePlainErrorText) {
    struct Case {
        const char* target;
        const char* body;
        const char* error;
    };
    // Command names match case-sensitively and are percent-decoded: %20 shows up as a space inside
    // the error text.
    const Case cases[] = {
        {"/invoke/Start_stream", "{}", "Command Start_stream not found"},
        {"/invoke/%20list_sessions", "{}", "Command  list_sessions not found"},
        {"/invoke/start_stream", "{}",
         "invalid args `sessionId` for command `start_stream`: command start_stream missing required key sessionId"},
        {"/invoke/get_session", R"({"sessionId":"nope"})", "Session not found"},
        {"/invoke/list_sessions", "{not json", "arguments are not valid JSON"},
    };
    for (const auto& c : cases) {
        auto answer = http("POST", c.target, c.body);
        EXPECT_EQ(answer.status, 400) << c.target;
        EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8") << c.target;
        EXPECT_EQ(answer.body, c.error) << c.target;
    }
}

TEST_F(TestHost, RefusesEveryCallerButItsOwnPageAndDoesNothing) {
    const std::string before = read_file(sessions_file());
    std::string near_secret = secret;
    // Flips only the last character between '0' and '1', so the length matches and the refusal
    // must come from the content.
    near_secret.back() = near_secret.back() == '0' ? '1' : '0';
    const std::string json_type = "Content-Type: application/json\r\n";
    const std::string delete_seeded = R"({"sessionId":"seeded-1"})";
    const std::string own = host_line() + secret_line() + json_type;
    struct Case {
        const char* name;
        std::string method;
        std::string headers;
        int status;
    };
    // Each case would delete seeded-1 if it got through. The final checks confirm that the file is
    // byte-for-byte unchanged and the session still exists.
    const Case cases[] = {
        {"no secret", "POST", host_line() + json_type, 403},
        {"wrong secret", "POST", host_line() + "X-Orvanto-Secret: x\r\n" + json_type, 403},
        {"secret of the right length, but wrong", "POST",
         host_line() + "X-Orvanto-Secret: " + near_secret + "\r\n" + json_type, 403},
        {"foreign Host", "POST", "Host: attacker.example:" + std::to_string(port) + "\r\n" + secret_line() + json_type,
         403},
        {"Host with another port", "POST", "Host: 127.0.0.1:1\r\n" + secret_line() + json_type, 403},
        {"no Host", "POST", secret_line() + json_type, 403},
        {"foreign Origin", "POST", own + "Origin: http://attacker.example\r\n", 403},
        {"Origin of another port", "POST", own + "Origin: http://127.0.0.1:1\r\n", 403},
        {"Origin: null", "POST", own + "Origin: null\r\n", 403},
        {"GET on a call", "GET", own, 405},
        {"text/plain", "POST", host_line() + secret_line() + "Content-Type: text/plain\r\n", 415},
        {"no type", "POST", host_line() + secret_line(), 415},
        {"headers over the limit", "POST", own + "X-Padding: " + std::string(70000, 'a') + "\r\n", 431},
    };
    for (const auto& c : cases) {
        auto answer = http(c.method, "/invoke/delete_session", delete_seeded, c.headers);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(header_value(answer.head, "Cache-Control"), "no-store") << c.name;
        EXPECT_EQ(header_value(answer.head, "Access-Control-Allow-Origin"), "") << c.name;
    }
    // Refused by its length, before a byte of it is read.
    auto over = send_raw(port, "POST /invoke/delete_session HTTP/1.1\r\n" + own +
                                   "Content-Length: 16777217\r\nConnection: close\r\n\r\n");
    // 16777217 is 2^24 + 1, one byte over 16 MiB. No body is sent, yet the answer is 413.
    EXPECT_EQ(over.status, 413);
    // The same origin under either loopback name passes.
    EXPECT_EQ(http("POST", "/invoke/get_logs", R"({"sessionId":"x"})",
                   "Host: localhost:" + std::to_string(port) + "\r\n" + secret_line() +
                       "Content-Type: application/json; charset=utf-8\r\nOrigin: http://localhost:" +
                       std::to_string(port) + "\r\n")
                  .status,
              200);

    EXPECT_EQ(read_file(sessions_file()), before);
    EXPECT_EQ(http("POST", "/invoke/get_session", R"({"sessionId":"seeded-1"})").status, 200);
}

// Connections that never finish their request must not shut the page out: a client that sends a
// byte now and then is closed once its time for the head is up, and 200 held open leave room.
TEST_F(TestHost, ConnectionsHeldOpenLeaveThePageLoadingAndPolling) {
    // 200 sockets are kept open: even-numbered ones send only a request line, odd-numbered ones
    // send nothing. The page, one of its /assets/ scripts and a call must all still succeed.
    asio::io_context io;
    auto connect = [&] {
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
        return socket;
    };
    std::vector<asio::ip::tcp::socket> held;
    for (int i = 0; i < 200; ++i) {
        held.push_back(connect());
        if (i % 2 == 0) asio::write(held.back(), asio::buffer(std::string("POST /invoke/delete_session HTTP/1.1\r\n")));
    }
    auto page = http("GET", "/index.html");
    EXPECT_EQ(page.status, 200);
    auto script = page.body.find("/assets/");
    ASSERT_NE(script, std::string::npos);
    // Takes the path from "/assets/" up to the closing quote of the attribute it sits in.
    EXPECT_EQ(http("GET", page.body.substr(script, page.body.find('"', script) - script)).status, 200);
    EXPECT_EQ(http("POST", "/invoke/list_sessions", "{}").status, 200);

    // One byte a second, mid-header: closed by the server, however long it would go on.
    auto slow = connect();
    const std::string head = "POST /invoke/delete_session HTTP/1.1\r\n" + host_line() + secret_line();
    const auto started = std::chrono::steady_clock::now();
    bool closed = false;
    // Sends the head one byte per round and then waits up to 1 s for the server. A receive of 0
    // bytes or an error counts as closed, and the loop stops there.
    for (std::size_t i = 0; i < head.size() && !closed; ++i) {
        std::error_code error;
        asio::write(slow, asio::buffer(&head[i], 1), error);
        closed = static_cast<bool>(error);
        // A second for the server's close, which ends the request.
        pollfd watched{slow.native_handle(), POLLIN, 0};
        if (!closed && poll(&watched, 1, 1000) > 0) {
            char byte;
            closed = slow.receive(asio::buffer(&byte, 1), 0, error) == 0 || error;
        }
        // Every third byte, a normal call must still succeed while the slow client is connected.
        if (i % 3 == 0) {
            EXPECT_EQ(http("POST", "/invoke/list_sessions", "{}").status, 200);
        }
    }
    EXPECT_TRUE(closed) << "a client that trickles its head was never closed";
    // Given the 1 s wait per byte, a server that never closed would take roughly one second for
    // each byte of the head. The 30 s bound requires a much earlier close.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(http("POST", "/invoke/get_session", R"({"sessionId":"seeded-1"})").status, 200);
}

// next-pick ignores its body and does not consume the pick, so two reads in a row give the same
// path. A body without "path" is refused with 400 and leaves the pick as it was.
TEST_F(TestHost, PickAnswersWhatWasSetLast) {
    EXPECT_EQ(http("POST", "/test/next-pick", R"({"directory":false})").body, "null");
    EXPECT_EQ(http("POST", "/test/pick", R"({"path":"/videos/a.mp4"})").status, 200);
    EXPECT_EQ(http("POST", "/test/next-pick", "{}").body, R"("/videos/a.mp4")");
    EXPECT_EQ(http("POST", "/test/next-pick", "{}").body, R"("/videos/a.mp4")");
    EXPECT_EQ(http("POST", "/test/pick", R"({"path":null})").status, 200);
    EXPECT_EQ(http("POST", "/test/next-pick", "{}").body, "null");
    EXPECT_EQ(http("POST", "/test/pick", R"({"file":"x"})").status, 400);
}

}  // namespace
}  // namespace orvanto::test
