#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_context.h"
#include "app/command_runtime.h"
#include "app/commands.h"
#include "platform/app_paths.h"
#include "streaming/store.h"
#include "support/peer.h"

namespace orvanto::app {
namespace {

using nlohmann::json;

class CountingContext final : public CommandContext {
public:
    explicit CountingContext(streaming::AppState& state) : m_state(state) {}
    streaming::AppState& app_state() override { return m_state; }
    void refresh_tray_tooltip() override { ++refreshes; }
    std::atomic<int> refreshes{0};

private:
    streaming::AppState& m_state;
};

// A destination-less session can only come from the sessions file, so the fixture seeds one.
const char* SEEDED_SESSIONS = R"([
  {"id": "no-destinations", "name": "Empty", "status": "Idle", "streams": [],
   "video_source": {"path": "/nonexistent/video.mp4", "is_folder": false, "loop_enabled": false}}
])";

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        video = dir.path() / "clip.mp4";
        std::ofstream(video) << "not really a video";
    }

    void seed() {
        std::ofstream(dir.path() / "sessions.json") << SEEDED_SESSIONS;
        streaming::load_sessions(state, dir.path() / "sessions.json");
    }

    // Runs one invocation through dispatch_command and waits for its single answer.
    Result<std::string> invoke(const std::string& command, json args = json::object()) {
        auto promise = std::make_shared<std::promise<Result<std::string>>>();
        auto future = promise->get_future();
        auto answers = std::make_shared<std::atomic<int>>(0);
        bool taken =
            dispatch_command(runtime, Invocation{command, std::move(args), [promise, answers](Result<std::string> r) {
                                                     if (answers->fetch_add(1) == 0) promise->set_value(std::move(r));
                                                 }});
        if (!taken) return make_error(command_not_found_text(command));
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return make_error("no answer");
        auto result = future.get();
        EXPECT_EQ(answers->load(), 1) << command;
        return result;
    }

    std::string create(json args) {
        auto id = invoke("create_stream_session", std::move(args));
        EXPECT_TRUE(id) << id.error();
        return id ? json::parse(id.value()).get<std::string>() : std::string();
    }

    json valid_create_args() {
        return {{"videoPath", video.string()},
                {"isFolder", false},
                {"loopEnabled", true},
                {"streams", json::array({{{"id", "d1"},
                                          {"platform", "custom"},
                                          {"stream_key", "key"},
                                          {"rtmp_url", "rtmp://127.0.0.1:1/live"}}})}};
    }

    test::TempDir dir;
    std::filesystem::path video;
    streaming::AppState state = streaming::create_app_state();
    CountingContext context{state};
    CommandRuntime runtime{context};
};

TEST_F(Commands, NamesAreMatchedExactly) {
    for (const char* name :
         {"Start_stream", "START_STREAM", " start_stream", "start_stream ", "start", "", "get_platform"}) {
        bool replied = false;
        EXPECT_FALSE(
            dispatch_command(runtime, Invocation{name, json::object(), [&](Result<std::string>) { replied = true; }}))
            << name;
        EXPECT_FALSE(replied);
    }
    EXPECT_EQ(command_not_found_text("Start_stream"), "Command Start_stream not found");
    for (auto name : COMMAND_NAMES) EXPECT_TRUE(is_command_name(name)) << name;
}

TEST_F(Commands, RejectionTexts) {
    json proxy = {{"host", "127.0.0.1"}, {"port", 1}};
    struct Case {
        const char* command;
        json args;
        const char* error;
        int refreshes;
    };
    const Case cases[] = {
        {"start_stream", json::object(),
         "invalid args `sessionId` for command `start_stream`: command start_stream missing required key sessionId", 0},
        {"start_stream", nullptr,
         "invalid args `sessionId` for command `start_stream`: command start_stream missing required key sessionId", 0},
        {"start_stream",
         {{"sessionId", 5}},
         "invalid args `sessionId` for command `start_stream`: invalid type: integer `5`, expected a string",
         0},
        {"start_stream",
         {{"sessionId", nullptr}},
         "invalid args `sessionId` for command `start_stream`: invalid type: null, expected a string",
         0},
        {"start_stream", {{"sessionId", "nope"}}, "Session not found", 1},
        // Keys are matched exactly and the others ignored; an argument that is no object has no keys.
        {"start_stream", {{"sessionID", 5}, {"sessionId", "nope"}, {"extra", nullptr}}, "Session not found", 1},
        {"start_stream", json::array({"nope"}),
         "invalid args `sessionId` for command `start_stream`: command start_stream missing required key sessionId", 0},
        {"delete_session", {{"sessionId", "nope"}}, "Session not found", 1},
        {"delete_session", json::object(),
         "invalid args `sessionId` for command `delete_session`: command delete_session missing required key sessionId",
         0},
        {"get_session", {{"sessionId", "nope"}}, "Session not found", 0},
        {"duplicate_session", {{"sessionId", "nope"}}, "Session not found", 0},
        {"rename_session", {{"sessionId", "nope"}, {"name", "New"}}, "Session not found", 0},
        {"rename_session", {{"sessionId", "nope"}, {"name", "   "}}, "Name cannot be empty", 0},
        {"rename_session",
         {{"sessionId", "nope"}},
         "invalid args `name` for command `rename_session`: command rename_session missing required key name",
         0},
        {"get_logs",
         {{"sessionId", true}},
         "invalid args `sessionId` for command `get_logs`: invalid type: boolean `true`, expected a string",
         0},
        {"test_proxy",
         {{"proxy", proxy}, {"targetPort", 70000}},
         "invalid args `targetPort` for command `test_proxy`: invalid value: integer `70000`, expected u16",
         0},
        {"test_proxy",
         {{"proxy", proxy}, {"targetPort", -1}},
         "invalid args `targetPort` for command `test_proxy`: invalid value: integer `-1`, expected u16",
         0},
        {"test_proxy",
         {{"proxy", proxy}, {"targetPort", "443"}},
         "invalid args `targetPort` for command `test_proxy`: invalid type: string \"443\", expected u16",
         0},
        {"test_proxy",
         {{"proxy", proxy}, {"targetHost", 5}},
         "invalid args `targetHost` for command `test_proxy`: invalid type: integer `5`, expected a string",
         0},
        {"test_proxy", json::object(),
         "invalid args `proxy` for command `test_proxy`: command test_proxy missing required key proxy", 0},
        {"test_proxy",
         {{"proxy", 5}},
         "invalid args `proxy` for command `test_proxy`: invalid type: integer `5`, expected struct ProxyConfig",
         0},
        {"test_proxy",
         {{"proxy", {{"host", "127.0.0.1"}}}},
         "invalid args `proxy` for command `test_proxy`: missing field `port`",
         0},
        // Arguments are read in their declared order: name, videoPath, isFolder, loopEnabled, streams, encoder.
        {"browse_folder",
         {{"path", 5}},
         "invalid args `path` for command `browse_folder`: invalid type: integer `5`, expected a string",
         0},
        {"browse_folder", {{"path", "relative/folder"}}, "The path must be absolute", 0},
        {"browse_folder", {{"path", "."}}, "The path must be absolute", 0},
        {"browse_folder", {{"path", std::string("/tmp\0/etc", 9)}}, "The path contains a NUL character", 0},
        {"set_auto_start", json::object(),
         "invalid args `enabled` for command `set_auto_start`: command set_auto_start missing required key enabled", 0},
        {"set_auto_start",
         {{"enabled", "yes"}},
         "invalid args `enabled` for command `set_auto_start`: invalid type: string \"yes\", expected a boolean",
         0},
        {"create_stream_session",
         {{"name", 5}, {"isFolder", "yes"}},
         "invalid args `name` for command `create_stream_session`: invalid type: integer `5`, expected a string",
         0},
        {"create_stream_session",
         {{"isFolder", "yes"}},
         "invalid args `videoPath` for command `create_stream_session`: command create_stream_session missing required "
         "key videoPath",
         0},
        {"create_stream_session",
         {{"videoPath", "/v.mp4"}, {"isFolder", "yes"}},
         "invalid args `isFolder` for command `create_stream_session`: invalid type: string \"yes\", expected a "
         "boolean",
         0},
        {"create_stream_session",
         {{"videoPath", "/v.mp4"}, {"isFolder", false}, {"loopEnabled", false}, {"streams", json::object()}},
         "invalid args `streams` for command `create_stream_session`: invalid type: map, expected a sequence",
         0},
        {"create_stream_session",
         {{"videoPath", "/v.mp4"},
          {"isFolder", false},
          {"loopEnabled", false},
          {"streams", json::array()},
          {"encoder", 1.5}},
         "invalid args `encoder` for command `create_stream_session`: invalid type: floating point `1.5`, expected a "
         "string",
         0},
    };
    for (const auto& c : cases) {
        int before = context.refreshes;
        auto result = invoke(c.command, c.args);
        ASSERT_FALSE(result) << c.command << " " << c.args.dump();
        EXPECT_EQ(result.error(), c.error) << c.command << " " << c.args.dump();
        EXPECT_EQ(context.refreshes - before, c.refreshes) << c.command << " " << c.args.dump();
    }
}

TEST_F(Commands, CreateRejectsBadDestinationsWithTheReaderMessageAlone) {
    struct Case {
        json streams;
        const char* error;
    };
    const Case cases[] = {
        {json::array(), "At least one destination is required"},
        {json::array({{{"id", "a"}, {"platform", "custom"}, {"rtmp_url", "rtmp://127.0.0.1/live"}}}),
         "missing field `stream_key`"},
        {json::array({5}), "invalid type: integer `5`, expected struct StreamConfig"},
        {json::array({json::array({"a", "custom", "k", "rtmp://127.0.0.1/live", nullptr, nullptr, nullptr, 8})}),
         "invalid length 8, expected fewer elements in array"},
        // The first bad element decides; what follows it is not looked at.
        {json::array({{{"id", "a"},
                       {"platform", "custom"},
                       {"stream_key", "k"},
                       {"rtmp_url", "rtmp://127.0.0.1/live"},
                       {"bitrate", -1}},
                      5}),
         "invalid value: integer `-1`, expected u32"},
    };
    for (const auto& c : cases) {
        auto args = valid_create_args();
        args["streams"] = c.streams;
        auto result = invoke("create_stream_session", args);
        ASSERT_FALSE(result) << c.streams.dump();
        EXPECT_EQ(result.error(), c.error) << c.streams.dump();
    }
    auto sources = valid_create_args();
    sources["videoPath"] = (dir.path() / "missing.mp4").string();
    EXPECT_EQ(invoke("create_stream_session", sources).error(), "Video file does not exist");
    sources["isFolder"] = true;
    EXPECT_EQ(invoke("create_stream_session", sources).error(), "Folder does not exist");
    // The file exists: everything before the NUL would pass for the path.
    sources = valid_create_args();
    sources["videoPath"] = video.string() + std::string("\0junk", 5);
    EXPECT_EQ(invoke("create_stream_session", sources).error(), "A video file or folder path contains a NUL character");

    EXPECT_EQ(invoke("list_sessions").value(), "[]");
}

TEST_F(Commands, SessionLifecycleAnswers) {
    auto args = valid_create_args();
    args["name"] = nullptr;
    args["encoder"] = nullptr;
    std::string id = create(args);
    ASSERT_EQ(id.size(), 36u);
    std::string second = create(valid_create_args());  // name and encoder absent

    auto session = json::parse(invoke("get_session", {{"sessionId", id}}).value());
    EXPECT_EQ(session["name"], "Stream 1");
    EXPECT_EQ(session["encoder"], "x264");
    EXPECT_EQ(json::parse(invoke("get_session", {{"sessionId", second}}).value())["name"], "Stream 2");

    // Session objects come out with their keys sorted at every level.
    auto text = invoke("get_session", {{"sessionId", id}}).value();
    EXPECT_TRUE(text.starts_with(R"({"auto_reconnect":true,"encoder":"x264","id":")")) << text;
    EXPECT_NE(text.find(R"("stats":{"bitrate_kbps":0)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("video_source":{"is_folder":false,"loop_enabled":true,"path":)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"bitrate":null,"id":"d1","orientation":null,"platform":"custom","proxy":null,)"),
              std::string::npos)
        << text;

    EXPECT_EQ(invoke("rename_session", {{"sessionId", id}, {"name", "  Renamed  "}}).value(), "null");
    EXPECT_EQ(json::parse(invoke("get_session", {{"sessionId", id}}).value())["name"], "Renamed");

    auto copy = json::parse(invoke("duplicate_session", {{"sessionId", id}}).value()).get<std::string>();
    EXPECT_NE(copy, id);

    int before = context.refreshes;
    auto list = json::parse(invoke("list_sessions").value());
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(context.refreshes - before, 1);

    EXPECT_EQ(invoke("delete_session", {{"sessionId", copy}}).value(), "null");
    EXPECT_EQ(json::parse(invoke("list_sessions").value()).size(), 2u);
    EXPECT_FALSE(invoke("get_session", {{"sessionId", copy}}));
}

TEST_F(Commands, StopAndLogsOfUnknownIds) {
    int before = context.refreshes;
    EXPECT_EQ(invoke("stop_stream", {{"sessionId", "nope"}}).value(), "null");
    EXPECT_EQ(context.refreshes - before, 1);
    EXPECT_EQ(invoke("get_logs", {{"sessionId", "never-logged"}}).value(), "[]");
    // Logs belong to ids: the stop above left its line under an id that names no session.
    EXPECT_EQ(json::parse(invoke("get_logs", {{"sessionId", "nope"}}).value()).size(), 1u);
}

TEST_F(Commands, BatchesWithoutSessionsAnswerEmptyLists) {
    for (const char* command : {"start_all_streams", "stop_all_streams"}) {
        int before = context.refreshes;
        EXPECT_EQ(invoke(command).value(), "[]") << command;
        EXPECT_EQ(context.refreshes - before, 1) << command;
    }
}

TEST_F(Commands, BatchOutcomesAreWrittenInDeclaredOrder) {
    seed();
    EXPECT_EQ(invoke("start_all_streams").value(),
              R"([{"id":"no-destinations","ok":false,"error":"No destinations configured"}])");
    EXPECT_EQ(invoke("stop_all_streams").value(), R"([{"id":"no-destinations","ok":true,"error":null}])");
    auto status = json::parse(invoke("get_session", {{"sessionId", "no-destinations"}}).value())["status"];
    EXPECT_EQ(status, "Idle");
}

TEST_F(Commands, StartStreamOfASessionWithoutDestinations) {
    seed();
    int before = context.refreshes;
    auto result = invoke("start_stream", {{"sessionId", "no-destinations"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No destinations configured");
    EXPECT_EQ(context.refreshes - before, 1);
}

TEST_F(Commands, BrowseFolderListsSubFoldersThenVideosByNameWithoutHiddenEntries) {
    const auto root = dir.path() / "media";
    for (const char* folder : {"b-folder", "A-folder", ".hidden-folder", "b-folder/inner"})
        std::filesystem::create_directories(root / folder);
    // Only the wizard's seven extensions, in any case; the rest, and hidden files, stay out.
    for (const char* file : {"z.MP4", "clip.webm", "a.mkv", "notes.txt", ".secret.mp4", "old.m4v", "mp4", "x.mov"})
        std::ofstream(root / file) << "x";
    std::filesystem::create_directories(root / "trailer.mp4");  // a folder, whatever its name says
    std::error_code no_links;
    std::filesystem::create_directory_symlink(root / "b-folder", root / "c-link", no_links);
    std::filesystem::create_symlink(root / "gone.mp4", root / "dangling.mp4", no_links);

    auto names = [](const json& entries) {
        std::vector<std::string> list;
        for (const auto& entry : entries) list.push_back(entry.at("name").get<std::string>());
        return list;
    };
    auto answer = invoke("browse_folder", {{"path", root.string()}});
    ASSERT_TRUE(answer) << answer.error();
    auto view = json::parse(answer.value());
    EXPECT_EQ(view.at("path"), root.string());
    EXPECT_EQ(view.at("parent"), dir.path().string());
    std::vector<std::string> folders = {"A-folder", "b-folder", "trailer.mp4"};
    if (!no_links) folders.insert(folders.begin() + 2, "c-link");
    EXPECT_EQ(names(view.at("folders")), folders);
    EXPECT_EQ(names(view.at("files")), (std::vector<std::string>{"a.mkv", "clip.webm", "x.mov", "z.MP4"}));
    EXPECT_EQ(view.at("files").at(0).at("path"), (root / "a.mkv").string());
    EXPECT_EQ(view.at("folders").at(0).at("path"), (root / "A-folder").string());

    // A path with "." and "..", or a separator at the end, is shown and left as its whole form.
    for (const auto& given : {root.string() + "/b-folder/../.", root.string() + "/"}) {
        auto same = invoke("browse_folder", {{"path", given}});
        ASSERT_TRUE(same) << given << ": " << same.error();
        EXPECT_EQ(json::parse(same.value()).at("path"), root.string()) << given;
    }
    auto top = json::parse(invoke("browse_folder", {{"path", root.root_path().string()}}).value());
    EXPECT_EQ(top.at("path"), root.root_path().string());
    EXPECT_TRUE(top.at("parent").is_null());

    // A folder that cannot be listed answers its reason.
    struct Case {
        std::filesystem::path path;
        std::string reason;
    };
    const Case unreadable[] = {
        {root / "missing", "No such file or directory (os error 2)"},
        {root / "a.mkv", "Not a directory (os error 20)"},
    };
    for (const auto& c : unreadable) {
        auto refused = invoke("browse_folder", {{"path", c.path.string()}});
        ASSERT_FALSE(refused) << c.path;
        EXPECT_EQ(refused.error(), "Cannot read " + c.path.string() + ": " + c.reason);
    }
}

TEST_F(Commands, BrowseFolderStartsInTheHomeFolder) {
    auto home = platform::home_folder();
    ASSERT_TRUE(home);
    for (const json& args : {json::object(), json{{"path", nullptr}}, json{{"path", ""}}}) {
        auto answer = invoke("browse_folder", args);
        ASSERT_TRUE(answer) << args.dump() << ": " << answer.error();
        EXPECT_EQ(json::parse(answer.value()).at("path"), platform::path_to_utf8(home->lexically_normal()))
            << args.dump();
    }
}

TEST_F(Commands, AutoStartIsKeptBesideTheSessionsFile) {
    // A run that keeps no sessions file keeps no setting either, and says so.
    EXPECT_EQ(invoke("get_auto_start").value(), "false");
    auto refused = invoke("set_auto_start", {{"enabled", true}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "This run of Orvanto keeps no files, so the setting cannot be kept");

    streaming::load_sessions(state, dir.path() / "sessions.json");
    const auto file = dir.path() / "preferences.json";
    EXPECT_EQ(invoke("get_auto_start").value(), "false");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(invoke("set_auto_start", {{"enabled", true}}).value(), "null");
    EXPECT_EQ(invoke("get_auto_start").value(), "true");
    EXPECT_EQ(json::parse(test::read_file(file)), json({{"auto_start_streams", true}}));
    EXPECT_EQ(invoke("set_auto_start", {{"enabled", false}}).value(), "null");
    EXPECT_EQ(invoke("get_auto_start").value(), "false");

    // A damaged file reads as off; the next change writes it whole again.
    for (const char* damaged : {"{\"auto_start_streams\": tru", "[true]", "{\"auto_start_streams\": \"yes\"}"}) {
        std::ofstream(file) << damaged;
        EXPECT_EQ(invoke("get_auto_start").value(), "false") << damaged;
    }
    EXPECT_EQ(invoke("set_auto_start", {{"enabled", true}}).value(), "null");
    EXPECT_EQ(invoke("get_auto_start").value(), "true");
}

TEST_F(Commands, StreamsStartAtStartUpOnlyWhenAsked) {
    seed();
    auto status = [&] {
        return json::parse(invoke("get_session", {{"sessionId", "no-destinations"}}).value())["status"];
    };
    // Off by default: nothing starts and the tray is not touched.
    EXPECT_FALSE(start_streams_at_start_up(runtime));
    EXPECT_EQ(context.refreshes, 0);
    EXPECT_EQ(status(), "Idle");

    ASSERT_EQ(invoke("set_auto_start", {{"enabled", true}}).value(), "null");
    EXPECT_TRUE(start_streams_at_start_up(runtime));
    // Start All's path: its tray refresh comes once the starts are over.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (context.refreshes == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(context.refreshes, 1);
    // The seeded session has no destination: its start was tried and refused, as Start All's is.
    EXPECT_EQ(status(), json({{"Error", "No destinations configured"}}));
}

TEST_F(Commands, PresetsComeOutSorted) {
    auto platforms = invoke("get_platforms").value();
    EXPECT_EQ(platforms, invoke("get_platforms").value());
    auto value = json::parse(platforms);
    std::vector<std::string> keys;
    for (auto& [key, preset] : value.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"custom", "facebook", "instagram", "kick", "tiktok", "twitch", "youtube"}));
    EXPECT_TRUE(platforms.starts_with(R"({"custom":{"description":"Custom RTMP server","name":"Custom RTMP",)"
                                      R"("requires_stream_key":false,"rtmp_url":""})"))
        << platforms;

    auto presets = invoke("get_presets").value();
    ASSERT_EQ(json::parse(presets).size(), 4u);
    EXPECT_TRUE(presets.starts_with(R"x([{"audio_bitrate":128,"fps":30,"name":"Low Quality (480p)",)x"
                                    R"("resolution":"854x480","video_bitrate":1000},)"))
        << presets;
}

// A stand-in HTTP CONNECT proxy on loopback that accepts every CONNECT and records its target.
class FakeConnectProxy {
public:
    FakeConnectProxy() : m_acceptor(m_io, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
        m_thread = std::thread([this] {
            std::error_code error;
            asio::ip::tcp::socket socket(m_io);
            m_acceptor.accept(socket, error);
            if (error) return;
            std::string request;
            asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", error);
            m_request_line.set_value(request.substr(0, request.find("\r\n")));
            asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), error);
            std::string rest;
            asio::read(socket, asio::dynamic_buffer(rest), error);  // until the tester closes
        });
    }
    ~FakeConnectProxy() {
        std::error_code ignored;
        m_acceptor.close(ignored);
        m_thread.join();
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    std::string request_line() {
        auto future = m_request_line.get_future();
        return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? future.get() : "";
    }

private:
    asio::io_context m_io;
    asio::ip::tcp::acceptor m_acceptor;
    std::promise<std::string> m_request_line;
    std::thread m_thread;
};

TEST_F(Commands, TestProxyDefaultsToThePublicTargetOn443) {
    // Absent and null optional targets both mean the default.
    for (json target : {json::object(), json{{"targetHost", nullptr}, {"targetPort", nullptr}}}) {
        FakeConnectProxy proxy;  // answers without connecting anywhere
        target["proxy"] = {{"kind", "http"}, {"host", "127.0.0.1"}, {"port", proxy.port()}};
        auto result = invoke("test_proxy", target);
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(json::parse(result.value()).is_number_unsigned()) << result.value();
        EXPECT_EQ(proxy.request_line(), "CONNECT " + std::string(DEFAULT_PROXY_TEST_HOST) + ":443 HTTP/1.1")
            << target.dump();
    }
}

TEST_F(Commands, TestProxyWithAGivenTargetAndArrayForm) {
    FakeConnectProxy proxy;
    auto result = invoke("test_proxy", {{"proxy", json::array({"http", "127.0.0.1", proxy.port()})},
                                        {"targetHost", "127.0.0.1"},
                                        {"targetPort", 8443}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(proxy.request_line(), "CONNECT 127.0.0.1:8443 HTTP/1.1");
}

TEST_F(Commands, TestProxyFailureIsTheProxyTestText) {
    auto result = invoke("test_proxy", {{"proxy", {{"host", "127.0.0.1"}, {"port", test::free_loopback_port()}}},
                                        {"targetHost", "127.0.0.1"},
                                        {"targetPort", 9}});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("proxy dial: ")) << result.error();
}

TEST_F(Commands, StartAllGivesEachSessionItsOwnOutcome) {
    if (!test::program_available("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    auto version = invoke("ffmpeg_check");
    ASSERT_TRUE(version) << version.error();
    EXPECT_TRUE(json::parse(version.value()).get<std::string>().starts_with("ffmpeg version")) << version.value();

    seed();
    auto args = valid_create_args();
    args["streams"][0]["rtmp_url"] = "rtmp://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/live";
    std::string id = create(args);

    int before = context.refreshes;
    auto outcomes = json::parse(invoke("start_all_streams").value());
    EXPECT_EQ(context.refreshes - before, 1);
    ASSERT_EQ(outcomes.size(), 2u);
    for (const auto& outcome : outcomes) {
        if (outcome["id"] == "no-destinations") {
            EXPECT_EQ(outcome["ok"], false);
            EXPECT_EQ(outcome["error"], "No destinations configured");
        } else {
            EXPECT_EQ(outcome["id"], id);
            EXPECT_EQ(outcome["ok"], true);
            EXPECT_TRUE(outcome["error"].is_null());
        }
    }
    auto stopped = json::parse(invoke("stop_all_streams").value());
    ASSERT_EQ(stopped.size(), 2u);
    for (const auto& outcome : stopped) EXPECT_EQ(outcome["ok"], true) << outcome.dump();
}

// A proxy that accepts and says nothing until it is let go, then closes.
class SilentProxy {
public:
    SilentProxy() : m_acceptor(m_io, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
        m_thread = std::thread([this] {
            std::error_code error;
            asio::ip::tcp::socket socket(m_io);
            m_acceptor.accept(socket, error);
            m_accepted.set_value();
            m_release.get_future().wait();
        });
    }
    ~SilentProxy() {
        release();
        std::error_code ignored;
        m_acceptor.close(ignored);
        m_thread.join();
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    bool wait_accepted() {
        return m_accepted.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
    void release() {
        if (!m_released.exchange(true)) m_release.set_value();
    }

private:
    asio::io_context m_io;
    asio::ip::tcp::acceptor m_acceptor;
    std::promise<void> m_accepted;
    std::promise<void> m_release;
    std::atomic<bool> m_released{false};
    std::thread m_thread;
};

TEST(CommandRuntime, ProxyTestDoesNotHoldAWorker) {
    streaming::AppState state = streaming::create_app_state();
    CountingContext context{state};
    CommandRuntime runtime(context, CommandRuntime::Sizes{1});
    SilentProxy proxy;

    std::promise<Result<std::string>> proxy_answer;
    ASSERT_TRUE(
        dispatch_command(runtime, Invocation{"test_proxy",
                                             {{"proxy", {{"host", "127.0.0.1"}, {"port", proxy.port()}}},
                                              {"targetHost", "127.0.0.1"},
                                              {"targetPort", 9}},
                                             [&](Result<std::string> r) { proxy_answer.set_value(std::move(r)); }}));
    ASSERT_TRUE(proxy.wait_accepted());

    // The only worker is free while the proxy test waits on the blocking pool.
    std::promise<Result<std::string>> logs_answer;
    ASSERT_TRUE(dispatch_command(runtime, Invocation{"get_logs", {{"sessionId", "x"}}, [&](Result<std::string> r) {
                                                         logs_answer.set_value(std::move(r));
                                                     }}));
    auto logs = logs_answer.get_future();
    ASSERT_EQ(logs.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(logs.get().value(), "[]");

    proxy.release();
    auto answer = proxy_answer.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_FALSE(answer.get());
}

// An HTTP proxy that answers no CONNECT until `expected` of them wait at the same time; then it
// lets them all through. Gives up after a while so that a test never hangs on it.
class GatheringProxy {
public:
    explicit GatheringProxy(int expected)
        : m_expected(expected), m_acceptor(m_io, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
        m_thread = std::thread([this] {
            for (;;) {
                auto socket = std::make_shared<asio::ip::tcp::socket>(m_io);
                std::error_code error;
                m_acceptor.accept(*socket, error);
                if (error || m_closing) return;
                m_connections.emplace_back([this, socket] { serve(*socket); });
            }
        });
    }
    ~GatheringProxy() {
        m_closing = true;
        std::error_code ignored;
        {
            asio::ip::tcp::socket wake(m_io);
            wake.connect(m_acceptor.local_endpoint(), ignored);
        }
        m_thread.join();
        m_gathered.notify_all();
        for (auto& connection : m_connections) connection.join();
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }

private:
    void serve(asio::ip::tcp::socket& socket) {
        std::string head;
        std::error_code error;
        asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", error);
        if (error) return;
        {
            std::unique_lock lock(m_mutex);
            ++m_waiting;
            m_gathered.notify_all();
            if (!m_gathered.wait_for(lock, std::chrono::seconds(20),
                                     [this] { return m_waiting >= m_expected || m_closing; }))
                return;
        }
        asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\n\r\n")), error);
        char c;
        socket.read_some(asio::buffer(&c, 1), error);
    }

    const int m_expected;
    asio::io_context m_io;
    asio::ip::tcp::acceptor m_acceptor;
    std::mutex m_mutex;
    std::condition_variable m_gathered;
    int m_waiting = 0;
    std::atomic<bool> m_closing{false};
    std::vector<std::thread> m_connections;
    std::thread m_thread;
};

TEST(CommandRuntime, ProxyTestsDoNotWaitForEachOther) {
    streaming::AppState state = streaming::create_app_state();
    CountingContext context{state};
    CommandRuntime runtime(context);
    constexpr int tests = 12;
    GatheringProxy proxy(tests);

    std::vector<std::promise<Result<std::string>>> answers(tests);
    for (auto& answer : answers) {
        ASSERT_TRUE(dispatch_command(
            runtime, Invocation{"test_proxy",
                                {{"proxy", {{"kind", "http"}, {"host", "127.0.0.1"}, {"port", proxy.port()}}},
                                 {"targetHost", "127.0.0.1"},
                                 {"targetPort", 9}},
                                [&answer](Result<std::string> r) { answer.set_value(std::move(r)); }}));
    }
    for (auto& answer : answers) {
        auto future = answer.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto result = future.get();
        EXPECT_TRUE(result) << (result ? "" : result.error());
    }
}

TEST(CommandRuntime, StoppingAnswersQueuedInvocationsOnce) {
    streaming::AppState state = streaming::create_app_state();
    CountingContext context{state};
    std::atomic<int> answers{0};
    {
        CommandRuntime runtime(context, CommandRuntime::Sizes{1});
        std::promise<void> release;
        auto released = release.get_future().share();
        runtime.post_task([released] { released.wait(); });  // holds the only worker
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(dispatch_command(
                runtime, Invocation{"get_logs", {{"sessionId", "x"}}, [&](Result<std::string>) { ++answers; }}));
        std::thread stopper([&] { runtime.stop(); });
        release.set_value();
        stopper.join();
    }
    EXPECT_EQ(answers.load(), 5);
}

}  // namespace
}  // namespace orvanto::app
