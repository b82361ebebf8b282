// page_server_bench [sessions] [calls] [idle seconds]
// list_sessions of <sessions> sessions (1,000) called <calls> times in process, through
// dispatch_command as a shell calls it, then as often over the page server on one kept-alive
// loopback connection, as the page's poll makes it; then the process's CPU over <idle seconds>
// (60) with the server listening, no connection open, and the back end's own supervision pass due
// every 3 s. HOME and the XDG folders point at a scratch folder of its own (the protection key).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "app/background_supervision.h"
#include "app/command_context.h"
#include "app/command_runtime.h"
#include "app/commands.h"
#include "config/app_context.h"
#include "platform/page_server/page_server.h"
#include "streaming/store.h"

namespace {

using namespace orvanto;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

// Gives the command runtime the loaded state; the tray tooltip is a no-op here.
class BenchContext final : public app::CommandContext {
public:
    explicit BenchContext(streaming::AppState& state) : m_state(state) {}
    streaming::AppState& app_state() override { return m_state; }
    void refresh_tray_tooltip() override {}

private:
    streaming::AppState& m_state;
};

// Each session gets three custom destinations, status Idle and the same clip path, in the JSON
// shape load_sessions reads.
void write_sessions_file(const std::filesystem::path& file, int count, const std::filesystem::path& clip) {
    ordered_json list = ordered_json::array();
    for (int n = 0; n < count; ++n) {
        ordered_json streams = ordered_json::array();
        for (int d = 0; d < 3; ++d) {
            streams.push_back({{"id", "d" + std::to_string(d)},
                               {"platform", "custom"},
                               {"stream_key", "key-" + std::to_string(n) + "-" + std::to_string(d)},
                               {"rtmp_url", "rtmp://127.0.0.1:1935/live"},
                               {"bitrate", 4500},
                               {"orientation", nullptr},
                               {"proxy", nullptr}});
        }
        char id[40];
        // The session number fills the last 12 digits, so session 7 gets
        // 00000000-0000-4000-8000-000000000007 and every id is distinct.
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
        list.push_back({{"id", id},
                        {"name", "Stream " + std::to_string(n + 1)},
                        {"video_source", {{"path", clip.string()}, {"is_folder", false}, {"loop_enabled", true}}},
                        {"streams", streams},
                        {"status", "Idle"},
                        {"auto_reconnect", true},
                        {"encoder", "x264"}});
    }
    std::ofstream(file, std::ios::binary) << list.dump(2);
}

// For an even count this takes the upper of the two middle values: 200 samples give index 100.
// Empty gives 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double percentile(std::vector<double> values, int p) {
    std::sort(values.begin(), values.end());
    // The index is size*p/100, clamped to the last element: 200 samples at p95 give index 190.
    return values.empty() ? 0 : values[std::min(values.size() - 1, values.size() * p / 100)];
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// getrusage with RUSAGE_SELF sums user and system time over all threads of this process.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU ticks of each thread of this process, by thread id, with its name.
std::map<std::string, std::pair<std::string, long>> thread_ticks() {
    std::map<std::string, std::pair<std::string, long>> ticks;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The name lies between the first '(' and the last ')', and the numbered fields start
        // after ") ", as in the stat parsing above.
        auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        // Keyed by thread id, the directory name under task, so a thread keeps its entry even when
        // another thread has the same name.
        ticks[task.path().filename().string()] = {text.substr(open + 1, close - open - 1), utime + stime};
    }
    return ticks;
}

// One call over a kept-alive connection: the whole answer read by its Content-Length.
std::size_t post(asio::ip::tcp::socket& socket, asio::streambuf& buffer, const std::string& request) {
    asio::write(socket, asio::buffer(request));
    // read_until may read past the blank line, so part or all of the body can already be in the
    // buffer; head counts only through the delimiter.
    std::size_t head = asio::read_until(socket, buffer, "\r\n\r\n");
    std::string text(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head);
    buffer.consume(head);
    auto at = text.find("Content-Length: ");
    // The status code sits at offset 9, after "HTTP/1.1 "; anything but 200, or an answer without
    // a length, throws.
    if (text.compare(9, 3, "200") != 0 || at == std::string::npos) throw std::runtime_error("answer: " + text);
    // 16 is the length of "Content-Length: "; stoul stops at the following "\r".
    std::size_t length = std::stoul(text.substr(at + 16));
    // Only the part of the body not already buffered is read. Consuming it all leaves the buffer
    // empty for the next call on the same connection.
    if (buffer.size() < length) asio::read(socket, buffer, asio::transfer_exactly(length - buffer.size()));
    buffer.consume(length);
    return length;
}

}  // namespace

int main(int argc, char** argv) {
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 200;
    const int idle_seconds = argc > 3 ? std::atoi(argv[3]) : 60;

    char scratch_template[] = "/tmp/orvanto-page-server-bench-XXXXXX";
    const std::filesystem::path scratch = mkdtemp(scratch_template);
    // HOME and the XDG folders all point at the scratch folder, so the protection key and anything
    // else the app writes land there.
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) setenv(name, scratch.c_str(), 1);
    // The bus address names a socket path in the scratch folder that nothing creates, so no real
    // session bus is reached.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (scratch / "no-bus").string()).c_str(), 1);
    const auto clip = scratch / "clip.mp4";
    // The sessions are only listed, never started, so the clip is a one-byte file that only has to
    // exist at its path.
    std::ofstream(clip) << "x";
    write_sessions_file(scratch / "sessions.json", sessions, clip);

    int code = 0;
    {
        streaming::AppState state = streaming::create_app_state();
        streaming::load_sessions(state, scratch / "sessions.json");
        BenchContext context(state);
        app::CommandRuntime runtime(context);
        app::start_background_supervision(runtime);

        // dispatch_command answers through a callback; the promise blocks until it runs and yields
        // the answer's length in bytes.
        auto in_process = [&] {
            std::promise<std::size_t> answered;
            app::dispatch_command(runtime, Invocation{"list_sessions", nlohmann::json::object(),
                                                      [&](Result<std::string> r) { answered.set_value(r->size()); }});
            return answered.get_future().get();
        };
        std::size_t answer_size = 0;
        // Twenty warm-up calls, untimed; the last answer's size is the figure each served answer
        // is checked against.
        for (int i = 0; i < 20; ++i) answer_size = in_process();
        std::vector<double> direct;
        for (int i = 0; i < calls; ++i) {
            auto start = Clock::now();
            in_process();
            direct.push_back(ms_since(start));
        }

        platform::PageServerOptions options;
        options.access = config::build_app_context().access;
        // The server invokes the same dispatch_command on the same runtime, so both timings run
        // the same command on the same sessions.
        options.invoke = [&runtime](Invocation& invocation) {
            return app::dispatch_command(runtime, std::move(invocation));
        };
        auto server = platform::PageServer::start(std::move(options));
        if (!server) {
            std::cerr << server.error() << "\n";
            return 1;
        }
        // The body "{}" is two bytes, matching the Content-Length of 2; the secret header carries
        // the value the server gave.
        const std::string request =
            "POST /invoke/list_sessions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string((*server)->port()) +
            "\r\nX-Orvanto-Secret: " + (*server)->secret() +
            "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
        std::vector<double> served;
        {
            // The socket lives in this block, so the connection is closed before the idle window
            // starts.
            asio::io_context io;
            asio::ip::tcp::socket socket(io);
            socket.connect({asio::ip::make_address_v4("127.0.0.1"), (*server)->port()});
            asio::streambuf buffer;
            for (int i = 0; i < 20; ++i) post(socket, buffer, request);
            for (int i = 0; i < calls; ++i) {
                auto start = Clock::now();
                // A served answer of a size other than the in-process one sets the exit code to 1,
                // but the timing is still kept.
                if (post(socket, buffer, request) != answer_size) code = 1;
                served.push_back(ms_since(start));
            }
        }
        std::printf("list_sessions, %d sessions, answer of %zu bytes, %d calls\n", sessions, answer_size, calls);
        std::printf("  in process:       median %.3f ms, p95 %.3f ms\n", median(direct), percentile(direct, 95));
        std::printf("  over the server:  median %.3f ms, p95 %.3f ms\n", median(served), percentile(served, 95));
        const double ratio = median(served) / median(direct);
        std::printf("  ratio of medians: %.2f (goal: under 1.5)\n", ratio);

        // Let the connection's close and the last passes settle, then watch the idle process.
        std::this_thread::sleep_for(std::chrono::seconds(4));
        const double cpu_before = cpu_seconds();
        const auto threads_before = thread_ticks();
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
        const double cpu = cpu_seconds() - cpu_before;
        // Threads that started during the window count from zero; threads that ended during it are
        // not listed.
        for (const auto& [id, named] : thread_ticks()) {
            auto before = threads_before.find(id);
            const long spent = named.second - (before == threads_before.end() ? 0 : before->second.second);
            if (spent > 0) std::printf("  thread %s (%s): %ld ticks\n", id.c_str(), named.first.c_str(), spent);
        }
        // The window is the elapsed time as measured, not the requested seconds.
        const double window = ms_since(start) / 1000;
        // CPU per 3-s pass is the CPU over the number of passes: 0.06 s over 60 s is 20 passes, 3
        // ms each.
        std::printf("idle, no page open, %d sessions, %.0f s: CPU %.3f s (%.4f %% of one core), %.2f ms a 3-s pass\n",
                    sessions, window, cpu, 100 * cpu / window, 1000 * cpu / (window / 3));
        (*server)->stop();
        runtime.stop();
    }
    // Errors from removing the scratch folder are ignored; the exit code reflects only the answer
    // sizes.
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return code;
}
