// orvanto-server as a user meets it: started with no display, no Wayland and no session bus, a
// private home, driven over loopback HTTP as its page drives it, and watched through /proc for
// its ffmpeg children; real ffmpeg and nginx-rtmp where streams go out.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "support/nginx_rtmp.h"
#include "system/host_fixture.h"

#ifndef ORVANTO_SERVER
#error "ORVANTO_SERVER must name the orvanto-server executable"
#endif

namespace orvanto::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One request to 127.0.0.1:port, as the page sends it; the server answers and may keep the
// connection, so the answer is read by its Content-Length.
HttpAnswer request(std::uint16_t port, std::string_view method, std::string_view target, std::string_view secret,
                   std::string_view body = "") {
    HttpAnswer answer;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::error_code error;
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, error);
    if (error) return answer;
    // Asking to close lets the reply be read to end of stream below.
    std::string head = std::string(method) + " " + std::string(target) +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
    // An empty secret sends no header at all, which is how the 403 checks call without one.
    if (!secret.empty()) head += "X-Orvanto-Secret: " + std::string(secret) + "\r\n";
    // Only POST carries a JSON body, so only it gets the length and type headers.
    if (method == "POST")
        head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    head += "\r\n";
    asio::write(socket, asio::buffer(head), error);
    if (!error && !body.empty()) asio::write(socket, asio::buffer(body.data(), body.size()), error);
    if (error) return answer;
    std::string text;
    // Reads until the server closes; the end-of-file error this leaves is expected and ignored.
    asio::read(socket, asio::dynamic_buffer(text), error);
    auto head_end = text.find("\r\n\r\n");
    if (head_end == std::string::npos || text.size() < 12) return answer;
    answer.status = std::stoi(text.substr(9, 3));
    answer.body = text.substr(head_end + 4);
    return answer;
}

// The service started as the systemd user manager would start it: only HOME, the XDG folders
// and PATH set, no DISPLAY, WAYLAND_DISPLAY or DBUS_SESSION_BUS_ADDRESS.
class Service {
public:
    Service(const std::filesystem::path& home, std::vector<std::string> arguments) : m_home(home) {
        for (const char* folder : {"home", "data", "config", "runtime"})
            std::filesystem::create_directories(home / folder);
        std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        // The counter gives each start in this test process its own output files, e.g.
        // service-1.out and then service-2.out, so a later service never overwrites an earlier
        // one's logs.
        static int started = 0;
        const std::string name = "service-" + std::to_string(++started);
        m_out = home / (name + ".out");
        m_err = home / (name + ".err");
        std::vector<std::string> env = {"HOME=" + (home / "home").string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                        "XDG_CONFIG_HOME=" + (home / "config").string(),
                                        "XDG_RUNTIME_DIR=" + (home / "runtime").string(), "PATH=/usr/bin:/bin"};
        std::vector<std::string> argv = {ORVANTO_SERVER};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        m_pid = ::fork();
        // In the child, standard output and error go to the two files, truncated, with mode 0600.
        if (m_pid == 0) {
            int out = ::open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            // execve wants null-terminated arrays of char*; these point into argv and env, which
            // stay alive in the child until the call.
            std::vector<char*> args, vars;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            for (auto& v : env) vars.push_back(v.data());
            vars.push_back(nullptr);
            ::execve(args[0], args.data(), vars.data());
            ::_exit(127);
        }
    }
    ~Service() {
        // A service still running when the object goes out of scope is killed and reaped, so none
        // outlives its test.
        if (!m_exit) {
            ::kill(m_pid, SIGKILL);
            wait_exit(10s);
        }
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    int pid() const { return m_pid; }
    std::string out() const { return read_file(m_out); }
    std::string err() const { return read_file(m_err); }
    void signal(int number) const { ::kill(m_pid, number); }

    // The exit status, or nothing while it runs past the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!m_exit) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // A signal death is folded into one number as the shell does it: SIGKILL (9) gives
                // 137.
                m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(10ms);
        }
        return m_exit;
    }

    // The address line it prints on start: http://127.0.0.1:<port>/#<secret>.
    bool wait_for_address(std::chrono::milliseconds limit = 20s) {
        // The groups capture the whole address, the port and the secret, in that order.
        static const std::regex line(R"(Orvanto's page: (http://127\.0\.0\.1:(\d+)/#([A-Za-z0-9_-]+))\n)");
        // The captures go into the public fields, so port and secret stay empty until this returns
        // true.
        return eventually(
            [&] {
                std::smatch found;
                std::string text = out();
                if (!std::regex_search(text, found, line)) return false;
                address = found[1];
                port = static_cast<std::uint16_t>(std::stoi(found[2]));
                secret = found[3];
                return true;
            },
            limit, 20ms);
    }

    HttpAnswer invoke(std::string_view command, const json& args = json::object()) const {
        return request(port, "POST", "/invoke/" + std::string(command), secret, args.dump());
    }
    json call(std::string_view command, const json& args = json::object()) const {
        auto answer = invoke(command, args);
        // The body carries the error text of a rejected command into the exception.
        if (answer.status != 200) throw std::runtime_error(std::string(command) + ": " + answer.body);
        return json::parse(answer.body);
    }

    std::string address;
    std::uint16_t port = 0;
    std::string secret;

private:
    std::filesystem::path m_home, m_out, m_err;
    int m_pid = -1;
    std::optional<int> m_exit;
};

std::filesystem::path data_folder(const std::filesystem::path& home) { return home / "data" / "com.kelmira.zentrova"; }

unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    // Only the permission bits are kept; a missing file gives 0, so a 0600 check fails on it.
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

std::string status_text(const json& session) {
    const json& status = session.at("status");
    // A status is either a plain string such as "Idle" or an object with an Error text: {"Error":
    // "x"} gives "Error: x".
    return status.is_string() ? status.get<std::string>() : "Error: " + status.at("Error").get<std::string>();
}

std::uintmax_t size_of(const std::filesystem::path& file) {
    std::error_code error;
    auto size = std::filesystem::file_size(file, error);
    // A missing file counts as size 0, so a recording not yet created reads as empty.
    return error ? 0 : size;
}

TEST(Service, OptionsAndTheirExitCodes) {
    TempDir home("orvanto-service");
    struct Case {
        std::vector<std::string> arguments;
        int exit_code;
        std::string out;  // how its standard output begins
        std::string err;
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: orvanto-server [--port N] [--new-secret]\n", ""},
        {{"--bogus"}, 2, "", "orvanto-server: unknown option \"--bogus\"\nTry 'orvanto-server --help'.\n"},
        {{"--port", "70000"},
         2,
         "",
         "orvanto-server: --port wants a port number from 1 to 65535 (0: any free one), not \"70000\"\nTry "
         "'orvanto-server --help'.\n"},
        {{"--port"},
         2,
         "",
         "orvanto-server: --port wants a port number from 1 to 65535 (0: any free one)\nTry 'orvanto-server "
         "--help'.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        Service service(home.path(), c.arguments);
        EXPECT_EQ(service.wait_exit(20s), c.exit_code);
        // Only the start of standard output is fixed, so the help text may go on after its usage
        // line.
        EXPECT_TRUE(service.out().starts_with(c.out)) << service.out();
        EXPECT_EQ(service.err(), c.err);
    }
    // Bad options touch nothing: no data, no secret.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "config" / "com.kelmira.zentrova" / "page-secret"));
}

TEST(Service, RunsWithoutADesktopAndKeepsItsAddressAcrossRestarts) {
    TempDir home("orvanto-service");
    const auto secret_file = home.path() / "config" / "com.kelmira.zentrova" / "page-secret";
    const auto address_file = home.path() / "runtime" / "orvanto-server.address";
    std::string first_address;
    {
        Service service(home.path(), {"--port", "0"});
        ASSERT_TRUE(service.wait_for_address()) << service.out() << service.err();
        first_address = service.address;
        // Both the secret file and the address file must be readable by their owner alone.
        EXPECT_EQ(mode_of(secret_file), 0600u);
        EXPECT_EQ(mode_of(address_file), 0600u);
        EXPECT_EQ(read_file(address_file), service.address + "\n");
        EXPECT_EQ(service.call("list_sessions"), json::array());
        // Only who knows the address may call: the secret is what it carries.
        EXPECT_EQ(request(service.port, "POST", "/invoke/list_sessions", "", "{}").status, 403);
        EXPECT_EQ(request(service.port, "POST", "/invoke/list_sessions", "wrong-secret", "{}").status, 403);
        // The page knows it has no open dialog here.
        EXPECT_EQ(service.call("browse_folder", {{"path", (home.path() / "home").string()}})["path"],
                  (home.path() / "home").string());
        // It listens on loopback alone.
        EXPECT_EQ(listening_loopback_ports(service.pid()), std::vector<std::uint16_t>{service.port});

        service.signal(SIGTERM);
        EXPECT_EQ(service.wait_exit(60s), 0) << service.err();
        // A clean SIGTERM exit removes the address file it wrote on start.
        EXPECT_FALSE(std::filesystem::exists(address_file));
    }
    {
        Service again(home.path(), {"--port", "0"});
        ASSERT_TRUE(again.wait_for_address()) << again.err();
        // The secret is the part of the address after '#', and it must survive a restart.
        EXPECT_EQ(again.secret, first_address.substr(first_address.find('#') + 1));
        again.signal(SIGINT);
        EXPECT_EQ(again.wait_exit(60s), 0) << again.err();
    }
    {
        Service renewed(home.path(), {"--port", "0", "--new-secret"});
        ASSERT_TRUE(renewed.wait_for_address()) << renewed.err();
        EXPECT_NE(renewed.secret, first_address.substr(first_address.find('#') + 1));
        // After --new-secret the old secret is refused.
        EXPECT_EQ(request(renewed.port, "POST", "/invoke/list_sessions",
                          first_address.substr(first_address.find('#') + 1), "{}")
                      .status,
                  403);
        renewed.signal(SIGTERM);
        EXPECT_EQ(renewed.wait_exit(60s), 0);
    }
}

TEST(Service, APortInUseAndASecondServiceOnTheFolderAreRefused) {
    TempDir home("orvanto-service");
    asio::io_context io;
    // Binding to port 0 picks a free port; the acceptor keeps it held, so the service must fail on
    // it.
    asio::ip::tcp::acceptor taken(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const auto busy = taken.local_endpoint().port();
    {
        Service refused(home.path(), {"--port", std::to_string(busy)});
        EXPECT_EQ(refused.wait_exit(30s), 1);
        EXPECT_NE(refused.err().find(std::to_string(busy)), std::string::npos) << refused.err();
        EXPECT_EQ(refused.out(), "");
    }
    Service first(home.path(), {"--port", "0"});
    ASSERT_TRUE(first.wait_for_address()) << first.err();
    // The first service still holds the data folder, so the second must refuse with exit code 1.
    Service second(home.path(), {"--port", "0"});
    EXPECT_EQ(second.wait_exit(30s), 1);
    const std::string page = "http://127.0.0.1:" + std::to_string(first.port) + "/";
    EXPECT_EQ(second.err(), "orvanto-server: Orvanto already runs as a service for the data folder " +
                                data_folder(home.path()).string() + "; its page is at " + page + "\n");
    // The refusal names the first page's address but must leave out its secret.
    EXPECT_EQ(second.err().find(first.secret), std::string::npos) << "the secret went to standard error";
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(60s), 0);
}

class ServiceStreams : public ::testing::Test {
protected:
    void SetUp() override {
        if (!NginxRtmp::available() || !program_available("ffmpeg")) GTEST_SKIP() << "needs nginx-rtmp and ffmpeg";
        // Recording lets the tests measure the bytes each stream key has delivered.
        nginx = std::make_unique<NginxRtmp>(NginxRtmp::Recording::On);
        clip = make_test_clip(home.path());
    }

    std::vector<json> sessions(Service& service) { return service.call("list_sessions").get<std::vector<json>>(); }

    // True only when the list has exactly count sessions and every one reports Streaming.
    bool all_streaming(Service& service, std::size_t count) {
        auto list = sessions(service);
        return list.size() == count &&
               std::all_of(list.begin(), list.end(), [](const json& s) { return status_text(s) == "Streaming"; });
    }

    TempDir home{"orvanto-service"};
    std::unique_ptr<NginxRtmp> nginx;
    std::filesystem::path clip;
};

TEST_F(ServiceStreams, SigtermDuringThreeLiveStreamsLeavesNoFfmpegAndAWholeSessionsFile) {
    Service service(home.path(), {"--port", "0"});
    ASSERT_TRUE(service.wait_for_address()) << service.err();
    for (const char* name : {"one", "two", "three"}) {
        auto id = service.call("create_stream_session",
                               session_args(name, clip, {nginx->application_url()}, {std::string("key-") + name}));
        service.call("start_stream", {{"sessionId", id}});
    }
    ASSERT_TRUE(eventually([&] { return all_streaming(service, 3); }, 60s)) << sessions(service).size();
    // children_of finds the service's direct ffmpeg children; one is expected per session.
    auto ffmpegs = children_of(service.pid());
    ASSERT_EQ(ffmpegs.size(), 3u);

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(60s), 0) << service.err();
    // still_running compares start times, so an ffmpeg pid reused by another process does not
    // count as left over.
    for (const auto& ffmpeg : ffmpegs) EXPECT_FALSE(still_running(ffmpeg)) << ffmpeg.pid;
    json file = json::parse(read_file(data_folder(home.path()) / "sessions.json"));
    ASSERT_EQ(file.size(), 3u);
    // After a clean stop, every saved session must read Idle, not Streaming.
    for (const auto& session : file) EXPECT_EQ(status_text(session), "Idle") << session.dump();
}

TEST_F(ServiceStreams, WithNothingPollingAKilledIngestIsRestarted) {
    Service service(home.path(), {"--port", "0"});
    ASSERT_TRUE(service.wait_for_address()) << service.err();
    auto id = service.call("create_stream_session", session_args("alone", clip, {nginx->application_url()}, {"k"}));
    service.call("start_stream", {{"sessionId", id}});
    ASSERT_TRUE(eventually([&] { return all_streaming(service, 1); }, 60s));
    auto first = children_of(service.pid());
    ASSERT_EQ(first.size(), 1u);

    // From here on no command is sent: only the service's own supervision can bring it back.
    ::kill(first[0].pid, SIGKILL);
    ASSERT_TRUE(eventually(
        [&] {
            auto now = children_of(service.pid());
            // A restart counts when the child's pid differs, or the pid is the same but its start
            // time is new.
            return now.size() == 1 && (now[0].pid != first[0].pid || now[0].start_time != first[0].start_time);
        },
        60s))
        << "no new ffmpeg: " << service.err();
    const auto recording = nginx->recording("k");
    // Growth of the recording after the restart proves the new ffmpeg is sending data, not just
    // running.
    const auto before = size_of(recording);
    EXPECT_TRUE(eventually([&] { return size_of(recording) > before; }, 30s)) << "the new run sends nothing";

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(60s), 0);
}

TEST_F(ServiceStreams, AutoStartStreamsEverySessionOfTheFileOnlyWhenOn) {
    const auto folder = data_folder(home.path());
    std::filesystem::create_directories(folder);
    // Two sessions as a sessions file holds them, keys in clear as an older file may.
    json file = json::array();
    for (const char* key : {"auto-a", "auto-b"}) {
        file.push_back({{"id", std::string("id-") + key},
                        {"name", key},
                        {"status", "Idle"},
                        {"streams",
                         {{{"id", "d"},
                           {"platform", "custom"},
                           {"stream_key", key},
                           {"rtmp_url", nginx->application_url()},
                           {"bitrate", 300}}}},
                        {"video_source", {{"path", clip.string()}, {"is_folder", false}, {"loop_enabled", true}}}});
    }
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "auto-start on" : "auto-start off");
        // Both files are written afresh before each start, so the on run begins from the same
        // sessions file as the off run.
        std::ofstream(folder / "sessions.json") << file.dump(2);
        std::ofstream(folder / "preferences.json") << json({{"auto_start_streams", on}}).dump();
        const auto started = std::chrono::steady_clock::now();
        Service service(home.path(), {"--port", "0"});
        ASSERT_TRUE(service.wait_for_address()) << service.err();
        if (on) {
            // Both reach the ingest within 10 s of the start.
            const auto limit = 10s - (std::chrono::steady_clock::now() - started);
            EXPECT_TRUE(eventually(
                [&] { return size_of(nginx->recording("auto-a")) > 0 && size_of(nginx->recording("auto-b")) > 0; },
                std::chrono::duration_cast<std::chrono::milliseconds>(limit), 50ms))
                << service.err();
            EXPECT_TRUE(eventually([&] { return all_streaming(service, 2); }, 30s));
        } else {
            // Nothing may start: a few seconds with no ffmpeg and both sessions Idle.
            EXPECT_FALSE(eventually([&] { return !children_of(service.pid()).empty(); }, 3s));
            for (const auto& session : sessions(service)) EXPECT_EQ(status_text(session), "Idle");
        }
        service.signal(SIGTERM);
        EXPECT_EQ(service.wait_exit(60s), 0) << service.err();
    }
}

}  // namespace
}  // namespace orvanto::test
