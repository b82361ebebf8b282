// The command interface end to end on Windows: orvanto-testhost.exe with the stand-in ffmpeg
// beside it as ffmpeg.exe, driven over loopback HTTP as the page drives the application.
#include <windows.h>
#include <shlobj.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_paths.h"
#include "platform/handle_win32.h"

namespace orvanto::test {
namespace {

using nlohmann::json;
using platform::win32::UniqueHandle;
using namespace std::chrono_literals;

std::filesystem::path testhost_path() { return *platform::executable_directory() / ORVANTO_TESTHOST; }

// The folder where the host keeps sessions.json; SetUp and TearDown delete it so no session
// outlives a test.
std::filesystem::path data_folder() { return *platform::application_data_folder("com.kelmira.zentrova"); }

// Blank lines are skipped, so a trailing newline adds nothing, and a file that does not exist yet
// gives an empty list, which the polling checks rely on.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// Any failure to open the pid counts as ended, the same as a process already gone; with a zero
// limit this is a single check that does not wait.
bool process_ended_within(DWORD pid, std::chrono::milliseconds limit) {
    UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (!process.valid()) return true;
    return ::WaitForSingleObject(process.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

// Polls every 100 ms until the limit, then checks once more, so a condition that becomes true
// right at the deadline still passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 15s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

// The test host, started outside any job of the test (as the application is started), so that
// only its own kill-on-close job can end its children.
class Host {
public:
    // On any failure the constructor returns with m_port still 0, which SetUp turns into a failed
    // assertion.
    Host() {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE read_end = nullptr, write_end = nullptr;
        if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) return;
        m_output.reset(read_end);
        // The read end is made non-inheritable just below, so the child receives only the write
        // end as its output and error.
        UniqueHandle writer(write_end);
        ::SetHandleInformation(m_output.get(), HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = writer.get();
        startup.hStdError = writer.get();
        auto program = testhost_path();
        // Port 0 lets the host pick a free port, which it reports on its first line. The quotes
        // keep a path with spaces as one argument, and a mutable buffer is passed because
        // CreateProcessW may write to it.
        std::wstring line = L"\"" + program.native() + L"\" --port 0";
        PROCESS_INFORMATION created{};
        if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                              &startup, &created))
            return;
        m_process.reset(created.hProcess);
        UniqueHandle thread(created.hThread);
        // Closing this process's copy of the write end leaves the child as its only holder, so
        // ReadFile reports end of file when the host exits instead of blocking forever.
        writer.reset();
        std::string text;
        char buffer[256];
        DWORD count = 0;
        // "listening on <port>", then "secret <secret>".
        auto lines = [&] { return std::count(text.begin(), text.end(), '\n'); };
        // Reads until two line ends have arrived, the pipe breaks, or a read returns nothing.
        while (lines() < 2 && ::ReadFile(m_output.get(), buffer, sizeof buffer, &count, nullptr) && count > 0)
            text.append(buffer, count);
        auto first_end = text.find('\n');
        if (text.starts_with("listening on ") && lines() >= 2 && text.compare(first_end + 1, 7, "secret ") == 0) {
            // 13 is the length of listening on with its trailing space, and stoi stops at the line
            // end after the digits.
            m_port = static_cast<std::uint16_t>(std::stoi(text.substr(13)));
            // For listening on 5000, a newline, then secret abc and CR LF: first_end is 17, the
            // seven characters of secret and its space put the value at 17 + 8 = 25, and the CR at
            // 28 gives a length of 28 - 17 - 8 = 3.
            m_secret = text.substr(first_end + 8, text.find_first_of("\r\n", first_end + 8) - first_end - 8);
        }
        // Later output (the tunnel's lines) must not fill the pipe and block the host.
        m_drain = std::thread([handle = m_output.get()] {
            char sink[4096];
            DWORD read = 0;
            while (::ReadFile(handle, sink, sizeof sink, &read, nullptr) && read > 0) {}
        });
    }
    ~Host() {
        kill();
        if (m_drain.joinable()) m_drain.join();
    }

    std::uint16_t port() const { return m_port; }
    // Ends the host abruptly, waits up to 10 s, and drops the handle so the destructor's second
    // call returns at once.
    void kill() {
        if (!m_process.valid()) return;
        ::TerminateProcess(m_process.get(), 9);
        ::WaitForSingleObject(m_process.get(), 10000);
        m_process.reset();
    }

    // One request with Connection: close; the whole answer, head and body.
    std::string exchange(const std::string& request) {
        // Each request gets a fresh context and socket. The read runs until the host closes the
        // connection, so its end-of-file error is expected and ignored. Without Connection: close
        // in the request, this would block until the host closed the socket.
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::make_address_v4("127.0.0.1"), m_port});
        asio::write(socket, asio::buffer(request));
        std::string text;
        std::error_code error;
        asio::read(socket, asio::dynamic_buffer(text), error);
        return text;
    }
    std::string host_line() const { return "Host: 127.0.0.1:" + std::to_string(m_port) + "\r\n"; }

    // One command; the answer's JSON, or the error text as a JSON string with ok = false.
    json call(const std::string& command, const json& args, bool* ok = nullptr) {
        std::string body = args.dump();
        // The secret read at startup goes in X-Orvanto-Secret; the refusal test shows that without
        // it the host answers 403.
        std::string text =
            exchange("POST /invoke/" + command + " HTTP/1.1\r\n" + host_line() + "X-Orvanto-Secret: " + m_secret +
                     "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
        auto head_end = text.find("\r\n\r\n");
        if (head_end == std::string::npos) throw std::runtime_error("no answer to " + command);
        // Characters 9 to 11 of a status line such as HTTP/1.1 200 OK are the status code; for any
        // other status the body is kept as a plain JSON string.
        bool succeeded = text.substr(9, 3) == "200";
        if (ok != nullptr) *ok = succeeded;
        std::string answer = text.substr(head_end + 4);
        // A 200 body that is not JSON makes json::parse throw.
        return succeeded ? json::parse(answer) : json(answer);
    }

private:
    UniqueHandle m_process;
    UniqueHandle m_output;
    std::thread m_drain;
    std::uint16_t m_port = 0;
    std::string m_secret;
};

class TestHostOnWindows : public ::testing::Test {
protected:
    // The data folder is cleared before the host starts so it reads no sessions left from an
    // earlier run, and the work folder is named after this process's id.
    void SetUp() override {
        std::error_code ignored;
        std::filesystem::remove_all(data_folder(), ignored);
        m_folder =
            std::filesystem::temp_directory_path() / ("orvanto-testhost-" + std::to_string(::GetCurrentProcessId()));
        std::filesystem::create_directories(m_folder);
        m_host = std::make_unique<Host>();
        ASSERT_NE(m_host->port(), 0) << "the test host did not start";
    }
    void TearDown() override {
        // The host goes first so its children end and release their files before the folders are
        // removed.
        m_host.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
        std::filesystem::remove_all(data_folder(), ignored);
    }

    // A "video" that is the stand-in's script; its runs append their ids to pids.
    std::string create(const std::string& name, const std::string& script) {
        auto video = m_folder / (name + ".mp4");
        std::ofstream(video, std::ios::binary) << "record " << platform::path_to_utf8(pids(name)) << "\n" << script;
        json args = {{"name", name},
                     {"videoPath", platform::path_to_utf8(video)},
                     {"isFolder", false},
                     {"loopEnabled", true},
                     {"streams", json::array({{{"id", "d1"},
                                               {"platform", "custom"},
                                               {"stream_key", "live_key"},
                                               {"rtmp_url", "rtmp://127.0.0.1:1/live"}}})}};
        bool ok = false;
        json id = m_host->call("create_stream_session", args, &ok);
        EXPECT_TRUE(ok) << id;
        return ok ? id.get<std::string>() : std::string();
    }
    std::filesystem::path pids(const std::string& name) { return m_folder / (name + ".pids"); }
    // Finds the entry with this id in list_sessions, giving a null JSON value when none matches.
    // Each call is also a list request, which the crash test uses to drive supervision.
    json session(const std::string& id) {
        for (const auto& entry : m_host->call("list_sessions", json::object()))
            if (entry.at("id") == id) return entry;
        return json();
    }

    std::filesystem::path m_folder;
    std::unique_ptr<Host> m_host;
};

TEST_F(TestHostOnWindows, ProbesCreatesStartsAndStops) {
    EXPECT_EQ(m_host->call("ffmpeg_check", json::object()), "ffmpeg version stand-in");
    std::string id = create("one", "out frame=1\nout progress=continue\nhang\n");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(session(id).at("status"), "Idle");

    bool ok = false;
    m_host->call("start_stream", {{"sessionId", id}}, &ok);
    ASSERT_TRUE(ok);
    // Live once the run's output moves (its progress pipe is read with a time limit here).
    EXPECT_TRUE(eventually([&] { return session(id).at("status") == "Streaming"; }));
    // One line in the pids file means the single ffmpeg run has begun, and its id lets the test
    // inspect that process directly.
    ASSERT_TRUE(eventually([&] { return read_lines(pids("one")).size() == 1; }));
    DWORD pid = std::stoul(read_lines(pids("one")).front());
    // A zero limit only checks that the child is still running.
    EXPECT_FALSE(process_ended_within(pid, 0ms));

    m_host->call("stop_stream", {{"sessionId", id}}, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(session(id).at("status"), "Idle");
    // The child has already ended by the time stop_stream has answered.
    EXPECT_TRUE(process_ended_within(pid, 0ms));
    auto logs = m_host->call("get_logs", {{"sessionId", id}});
    EXPECT_NE(std::find(logs.begin(), logs.end(), "ffmpeg process started"), logs.end()) << logs;
    EXPECT_EQ(logs.back(), "stream stopped");
    // Stored with the key protected, and read back in clear.
    std::ifstream file(data_folder() / "sessions.json", std::ios::binary);
    std::string stored((std::istreambuf_iterator<char>(file)), {});
    // The stored file must not contain the key in clear, while list_sessions still returns it
    // readable.
    EXPECT_EQ(stored.find("live_key"), std::string::npos);
    EXPECT_EQ(session(id).at("streams")[0].at("stream_key"), "live_key");
}

// No brotli for this build: the page comes as gzip, or plain to a browser that takes neither.
TEST_F(TestHostOnWindows, ServesThePageGzippedAndRefusesCallsWithoutTheSecret) {
    // The request also accepts br, yet gzip is what the page must come as.
    const std::string page = m_host->exchange("GET / HTTP/1.1\r\n" + m_host->host_line() +
                                              "Accept-Encoding: gzip, deflate, br\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 ")) << page.substr(0, 200);
    EXPECT_NE(page.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos) << page.substr(0, 400);
    // Without Accept-Encoding the page comes uncompressed and loads the host script.
    const std::string plain =
        m_host->exchange("GET /index.html HTTP/1.1\r\n" + m_host->host_line() + "Connection: close\r\n\r\n");
    EXPECT_EQ(plain.find("\r\nContent-Encoding:"), std::string::npos);
    EXPECT_NE(plain.find("<script src=\"/orvanto-host.js\"></script>"), std::string::npos) << plain;
    const std::string script =
        m_host->exchange("GET /orvanto-host.js HTTP/1.1\r\n" + m_host->host_line() + "Connection: close\r\n\r\n");
    EXPECT_NE(script.find("\r\nContent-Type: text/javascript; charset=utf-8\r\n"), std::string::npos);

    // The same request Host::call builds, but with no secret header.
    const std::string refused = m_host->exchange("POST /invoke/list_sessions HTTP/1.1\r\n" + m_host->host_line() +
                                                 "Content-Type: application/json\r\nConnection: close\r\n"
                                                 "Content-Length: 2\r\n\r\n{}");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 ")) << refused;
}

TEST_F(TestHostOnWindows, PathsBeyondTheAnsiCodePageArriveWhole) {
    // The folder and file names hold characters outside the ANSI code page, the last one beyond
    // the Basic Multilingual Plane, so it takes a surrogate pair in UTF-16.
    auto folder = m_folder / L"caf\u00e9 \u65e5\u672c";
    std::filesystem::create_directories(folder);
    auto video = folder / L"clip \U0001F3A5.mp4";
    std::ofstream(video, std::ios::binary) << "hang\n";
    const std::string text = platform::path_to_utf8(video);
    json args = {
        {"videoPath", text},
        {"isFolder", false},
        {"loopEnabled", false},
        {"streams",
         json::array(
             {{{"id", "d1"}, {"platform", "custom"}, {"stream_key", "k"}, {"rtmp_url", "rtmp://127.0.0.1:1/live"}}})}};
    bool ok = false;
    json id = m_host->call("create_stream_session", args, &ok);
    ASSERT_TRUE(ok) << id;  // the existence check found the file
    EXPECT_EQ(session(id.get<std::string>()).at("video_source").at("path"), text);
    // And so does the next run, from the sessions file.
    m_host.reset();
    m_host = std::make_unique<Host>();
    ASSERT_NE(m_host->port(), 0);
    EXPECT_EQ(session(id.get<std::string>()).at("video_source").at("path"), text);
}

TEST_F(TestHostOnWindows, ACrashedFfmpegIsStartedAgain) {
    // The first run crashes with code 3; the second one keeps running.
    std::string id = create("crash", "exit-until " + platform::path_to_utf8(pids("crash")) +
                                         " 1 3\nout frame=1\nout progress=continue\nhang\n");
    bool ok = false;
    m_host->call("start_stream", {{"sessionId", id}}, &ok);
    ASSERT_TRUE(ok);
    // Each list runs a supervision pass, which restarts after its pause.
    ASSERT_TRUE(eventually([&] {
        session(id);
        return read_lines(pids("crash")).size() == 2;
    })) << m_host->call("get_logs", {{"sessionId", id}});
    EXPECT_TRUE(eventually([&] { return session(id).at("status") == "Streaming"; }));
    auto logs = m_host->call("get_logs", {{"sessionId", id}});
    EXPECT_NE(std::find(logs.begin(), logs.end(), "ffmpeg crashed \xE2\x80\x94 auto-reconnect attempt 1/5"), logs.end())
        << logs;
    m_host->call("stop_stream", {{"sessionId", id}}, &ok);
    // Every recorded run, the crashed one and the restarted one, must be gone after the stop.
    for (const auto& line : read_lines(pids("crash"))) EXPECT_TRUE(process_ended_within(std::stoul(line), 0ms));
}

TEST_F(TestHostOnWindows, AFolderBeyondTheCommandLineLimitIsRefusedAtStart) {
    // 200 files of about 100-character paths, played twice: some 44,000 characters.
    auto folder = m_folder / "many";
    std::filesystem::create_directories(folder);
    // The padding brings each path near 100 characters: a 60-character folder gets 40 v's, and
    // because 1000 to 1199 all have four digits, every name has the same length.
    const std::string padding(100 - std::min<std::size_t>(90, platform::path_to_utf8(folder).size()), 'v');
    for (int index = 0; index < 200; ++index)
        std::ofstream(folder / (padding + std::to_string(1000 + index) + ".mp4"), std::ios::binary)
            << "record " << platform::path_to_utf8(pids("many")) << "\nhang\n";
    json args = {
        {"name", "many"},
        {"videoPath", platform::path_to_utf8(folder)},
        {"isFolder", true},
        {"loopEnabled", true},
        {"streams",
         json::array(
             {{{"id", "d1"}, {"platform", "custom"}, {"stream_key", "k"}, {"rtmp_url", "rtmp://127.0.0.1:1/live"}}})}};
    bool ok = false;
    json id = m_host->call("create_stream_session", args, &ok);
    ASSERT_TRUE(ok) << id;

    json answer = m_host->call("start_stream", {{"sessionId", id}}, &ok);
    EXPECT_FALSE(ok);
    const std::string text = answer.is_string() ? answer.get<std::string>() : answer.dump();
    EXPECT_TRUE(text.starts_with("ffmpeg spawn failed: command line of ")) << text;
    EXPECT_TRUE(text.ends_with(" characters is beyond Windows' limit of 32767")) << text;
    EXPECT_EQ(session(id.get<std::string>()).at("status"), json({{"Error", text}}));
    // An empty pids file shows the refusal came before any ffmpeg run was started.
    EXPECT_TRUE(read_lines(pids("many")).empty()) << "an ffmpeg was started";
}

TEST_F(TestHostOnWindows, KillingTheHostWhileStreamingLeavesNoFfmpegRunning) {
    std::vector<std::string> names = {"a", "b", "c"};
    for (const auto& name : names) {
        std::string id = create(name, "hang\n");
        bool ok = false;
        m_host->call("start_stream", {{"sessionId", id}}, &ok);
        ASSERT_TRUE(ok);
    }
    std::vector<DWORD> running;
    for (const auto& name : names) {
        ASSERT_TRUE(eventually([&] { return read_lines(pids(name)).size() == 1; })) << name;
        running.push_back(std::stoul(read_lines(pids(name)).front()));
        EXPECT_FALSE(process_ended_within(running.back(), 0ms));
    }
    // TerminateProcess runs none of the host's code, so only its kill-on-close job, closed along
    // with the process, can end the three children.
    m_host->kill();  // from outside: none of the host's code runs
    // Each child gets up to 5 s to end after the host is gone.
    for (DWORD pid : running) EXPECT_TRUE(process_ended_within(pid, 5s)) << "stand-in " << pid << " outlived the host";
}

}  // namespace
}  // namespace orvanto::test
