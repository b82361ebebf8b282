#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/peer.h"

namespace orvanto::test {
namespace {

using nlohmann::json;

struct HttpAnswer {
    int status = 0;
    std::string content_type;
    std::string body;
};

HttpAnswer http(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body = {},
                const std::string& headers = "Content-Type: application/json\r\n") {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    std::string host =
        headers.find("Host:") == std::string::npos ? "Host: 127.0.0.1:" + std::to_string(port) + "\r\n" : "";
    std::string request = method + " " + target + " HTTP/1.1\r\n" + host + headers +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(socket, asio::buffer(request));
    std::string text;
    std::error_code error;
    asio::read(socket, asio::dynamic_buffer(text), error);  // the host closes after one answer

    HttpAnswer answer;
    auto head_end = text.find("\r\n\r\n");
    if (head_end == std::string::npos) return answer;
    answer.status = std::stoi(text.substr(9, 3));
    auto type = text.find("Content-Type: ");
    if (type != std::string::npos && type < head_end)
        answer.content_type = text.substr(type + 14, text.find("\r\n", type) - type - 14);
    answer.body = text.substr(head_end + 4);
    return answer;
}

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
    static void SetUpTestSuite() {
        data_home = new TempDir("orvanto-testhost");
        auto folder = data_home->path() / "com.kelmira.zentrova";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "sessions.json") << SEEDED_SESSIONS;

        auto log = data_home->path() / "host.log";
        host = new PeerProcess(
            {"/usr/bin/env", "XDG_DATA_HOME=" + data_home->path().string(), ORVANTO_TESTHOST, "--port", "0"}, log);
        for (int i = 0; i < 1200 && port == 0; ++i) {
            std::string output = read_file(log);
            auto line_end = output.find('\n');
            if (line_end != std::string::npos) {
                ASSERT_TRUE(output.starts_with("listening on ")) << output;
                port = static_cast<std::uint16_t>(std::stoi(output.substr(13, line_end - 13)));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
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
};

TEST_F(TestHost, ServesThePageWithTheHostScriptFirst) {
    auto page = http(port, "GET", "/index.html");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    auto host_script = page.body.find("window.orvantoHost");
    ASSERT_NE(host_script, std::string::npos);
    EXPECT_LT(host_script, page.body.find("<script", page.body.find("</script>")));

    EXPECT_EQ(http(port, "GET", "/").body, page.body);
    EXPECT_EQ(http(port, "GET", "/index.html?reload=1").status, 200);
}

TEST_F(TestHost, ServesAssetsAndNothingElse) {
    auto logo = http(port, "GET", "/logo.png");
    EXPECT_EQ(logo.status, 200);
    EXPECT_EQ(logo.content_type, "image/png");
    EXPECT_TRUE(logo.body.starts_with("\x89PNG\r\n\x1a\n"));

    for (const char* path : {"/missing.js", "/assets/", "/../CMakeLists.txt", "/index.html/", "/invoke/list_sessions"})
        EXPECT_EQ(http(port, "GET", path).status, 404) << path;
}

TEST_F(TestHost, InvokesCommandsOnTheStoredSessions) {
    auto list = http(port, "POST", "/invoke/list_sessions", "{}");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.content_type, "application/json; charset=utf-8");
    auto sessions = json::parse(list.body);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["id"], "seeded-1");
    EXPECT_TRUE(list.body.starts_with(R"([{"auto_reconnect":true,"encoder":"x264","id":"seeded-1")")) << list.body;

    auto renamed = http(port, "POST", "/invoke/rename_session", R"({"sessionId":"seeded-1","name":"Renamed"})");
    EXPECT_EQ(renamed.status, 200);
    EXPECT_EQ(renamed.body, "null");
    EXPECT_NE(read_file(sessions_file()).find("\"Renamed\""), std::string::npos);

    auto logs = http(port, "POST", "/invoke/get_logs", R"({"sessionId":"never-logged"})");
    EXPECT_EQ(logs.status, 200);
    EXPECT_EQ(logs.body, "[]");
    // An empty body is an empty argument object.
    EXPECT_EQ(http(port, "POST", "/invoke/start_all_streams").body,
              R"([{"id":"seeded-1","ok":false,"error":"No destinations configured"}])");
}

TEST_F(TestHost, ARepeatedKeyInTheBodyKeepsItsLastValue) {
    auto video = data_home->path() / "clip.mp4";
    std::ofstream(video) << "x";
    std::string body = R"({"videoPath":")" + video.string() +
                       R"(","isFolder":false,"loopEnabled":false,"streams":[{"id":"d","platform":"custom",)"
                       R"("stream_key":"first","rtmp_url":"rtmp://127.0.0.1:1/live","stream_key":"second"}]})";
    auto created = http(port, "POST", "/invoke/create_stream_session", body);
    ASSERT_EQ(created.status, 200) << created.body;
    auto id = json::parse(created.body).get<std::string>();
    auto session = json::parse(http(port, "POST", "/invoke/get_session", json{{"sessionId", id}}.dump()).body);
    EXPECT_EQ(session["streams"][0]["stream_key"], "second");
    EXPECT_EQ(http(port, "POST", "/invoke/delete_session", json{{"sessionId", id}}.dump()).body, "null");
}

TEST_F(TestHost, RejectsWithThePlainErrorText) {
    struct Case {
        const char* target;
        const char* body;
        const char* error;
    };
    const Case cases[] = {
        {"/invoke/Start_stream", "{}", "Command Start_stream not found"},
        {"/invoke/%20list_sessions", "{}", "Command  list_sessions not found"},
        {"/invoke/start_stream", "{}",
         "invalid args `sessionId` for command `start_stream`: command start_stream missing required key sessionId"},
        {"/invoke/get_session", R"({"sessionId":"nope"})", "Session not found"},
        {"/invoke/list_sessions", "{not json", "arguments are not valid JSON"},
    };
    for (const auto& c : cases) {
        auto answer = http(port, "POST", c.target, c.body);
        EXPECT_EQ(answer.status, 400) << c.target;
        EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8") << c.target;
        EXPECT_EQ(answer.body, c.error) << c.target;
    }
}

TEST_F(TestHost, RefusesForeignHostsAndNonJsonPosts) {
    EXPECT_EQ(http(port, "GET", "/index.html", "", "Host: attacker.example:80\r\n").status, 403);
    EXPECT_EQ(http(port, "GET", "/index.html", "", "Host: localhost:1\r\n").status, 200);
    EXPECT_EQ(http(port, "POST", "/invoke/stop_all_streams", "{}", "Content-Type: text/plain\r\n").status, 415);
    EXPECT_EQ(http(port, "POST", "/invoke/stop_all_streams", "{}", "").status, 415);
    EXPECT_EQ(http(port, "POST", "/invoke/get_logs", R"({"sessionId":"x"})",
                   "Content-Type: application/json; charset=utf-8\r\n")
                  .status,
              200);
}

TEST_F(TestHost, PickAnswersWhatWasSetLast) {
    EXPECT_EQ(http(port, "POST", "/test/next-pick", R"({"directory":false})").body, "null");
    EXPECT_EQ(http(port, "POST", "/test/pick", R"({"path":"/videos/a.mp4"})").status, 200);
    EXPECT_EQ(http(port, "POST", "/test/next-pick", "{}").body, R"("/videos/a.mp4")");
    EXPECT_EQ(http(port, "POST", "/test/next-pick", "{}").body, R"("/videos/a.mp4")");
    EXPECT_EQ(http(port, "POST", "/test/pick", R"({"path":null})").status, 200);
    EXPECT_EQ(http(port, "POST", "/test/next-pick", "{}").body, "null");
    EXPECT_EQ(http(port, "POST", "/test/pick", R"({"file":"x"})").status, 400);
}

}  // namespace
}  // namespace orvanto::test
