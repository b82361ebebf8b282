/*
 * Test helpers that start the host program as a child with a private home, drive it over loopback
 * HTTP and read /proc to watch the processes it spawns. The TestHostProcess constructor launches
 * the program through env with its own HOME and XDG folders, then polls the log it writes to until
 * the program reports a port and a secret. After that, invoke, invoke_raw and call send each
 * command through http_post with that secret. make_test_clip and session_args build the inputs a
 * session needs, and children_of, still_running and sample_process parse files under /proc/<pid>.
 * eventually polls a condition until a deadline.
 */
#include "system/host_fixture.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace orvanto::test {

using nlohmann::json;

HttpAnswer http_post(std::uint16_t port, std::string_view secret, std::string_view target, std::string_view body) {
    HttpAnswer answer;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::error_code error;
    // A refused connection returns the default answer with status 0, which callers tell apart from
    // any real HTTP status.
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, error);
    if (error) return answer;
    std::string request = "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nX-Orvanto-Secret: " + std::string(secret) +
                          "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(request), error);
    if (!error) asio::write(socket, asio::buffer(body.data(), body.size()), error);
    if (error) return answer;
    std::string text;
    // Reading stops at end of stream, so the error left here is the expected end-of-file and is
    // not checked; the whole reply, head and body, lands in text.
    asio::read(socket, asio::dynamic_buffer(text), error);  // closed after the answer, as asked
    auto head_end = text.find("\r\n\r\n");
    // The size check keeps substr(9, 3) inside the text; a reply without a blank line after its
    // head counts as no answer.
    if (head_end == std::string::npos || text.size() < 12) return answer;
    // The status line starts with the 9 characters "HTTP/1.1 ", so for "HTTP/1.1 200 OK" the three
    // characters at offset 9 give 200.
    answer.status = std::stoi(text.substr(9, 3));
    answer.body = text.substr(head_end + 4);
    return answer;
}

TestHostProcess::TestHostProcess(const std::filesystem::path& program, const std::filesystem::path& home) {
    for (const char* folder : {"home", "data", "config", "runtime"}) std::filesystem::create_directories(home / folder);
    // The runtime folder gets mode 0700 (owner only), as the XDG base directory rules require for
    // XDG_RUNTIME_DIR.
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    auto log = home / "host.log";
    // Removing the old log keeps a port line from an earlier run in the same home from being taken
    // as this run's.
    std::filesystem::remove(log);
    // No session bus: the key store falls back to its file and never waits for a secret service.
    m_process = PeerProcess(
        {"/usr/bin/env", "HOME=" + (home / "home").string(), "XDG_DATA_HOME=" + (home / "data").string(),
         "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(), program.string(), "--port", "0"},
        log);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // Standard error shares the log: a line about the sessions file may come first.
        std::string output = "\n" + read_file(log);
        auto line = output.find("\nlistening on ");
        // The search starts one past the match so it skips the match's own leading newline and
        // finds the end of the port line.
        auto line_end = line == std::string::npos ? line : output.find('\n', line + 1);
        // The secret's line follows at once.
        auto secret_end = line_end == std::string::npos ? line_end : output.find('\n', line_end + 1);
        // A port line alone is not enough: the loop waits until the following line is complete and
        // starts with "secret ", so a half-written log is read again on the next pass.
        if (secret_end != std::string::npos && output.compare(line_end + 1, 7, "secret ") == 0) {
            // "\nlistening on " is 14 characters, so for "listening on 40123" the number runs from
            // line + 14 up to line_end.
            m_port = static_cast<std::uint16_t>(std::stoi(output.substr(line + 14, line_end - line - 14)));
            // The offset 8 skips the newline and the 7 characters of "secret ", leaving the rest
            // of that line as the secret.
            m_secret = output.substr(line_end + 8, secret_end - line_end - 8);
            return;
        }
        // A program that has already exited will never write the line, so the loop stops early and
        // the log goes into the exception.
        if (!m_process.running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("the test host did not report its port: " + read_file(log));
}

std::filesystem::path TestHostProcess::data_folder(const std::filesystem::path& home) {
    return home / "data" / "com.kelmira.zentrova";
}

HttpAnswer TestHostProcess::invoke(std::string_view command, const json& args) const {
    return invoke_raw(command, args.dump());
}

HttpAnswer TestHostProcess::invoke_raw(std::string_view command, std::string_view body) const {
    return http_post(m_port, m_secret, "/invoke/" + std::string(command), body);
}

json TestHostProcess::call(std::string_view command, const json& args) const {
    auto answer = invoke(command, args);
    if (answer.status != 200)
        throw std::runtime_error(std::string(command) + " answered " + std::to_string(answer.status) + ": " +
                                 answer.body);
    // json::parse throws on a body that is not JSON, so a malformed 200 answer also fails the
    // test.
    return json::parse(answer.body);
}

std::filesystem::path make_test_clip(const std::filesystem::path& folder, int seconds) {
    auto clip = folder / ("clip-" + std::to_string(seconds) + "s.mp4");
    // The clip is cached by its length in the folder, so later fixtures with the same seconds
    // reuse it without running ffmpeg.
    if (std::filesystem::exists(clip)) return clip;
    std::string duration = std::to_string(seconds);
    // At 15 frames a second, -g 15 puts a keyframe every second; -shortest ends the file with the
    // shorter of the two generated inputs.
    PeerProcess ffmpeg({"ffmpeg",    "-v",         "error", "-y",
                        "-f",        "lavfi",      "-i",    "testsrc2=size=160x90:rate=15",
                        "-f",        "lavfi",      "-i",    "sine=frequency=440:sample_rate=44100",
                        "-t",        duration,     "-c:v",  "libx264",
                        "-preset",   "ultrafast",  "-g",    "15",
                        "-c:a",      "aac",        "-b:a",  "64k",
                        "-shortest", clip.string()},
                       folder / "clip.log");
    // Waits at most 600 × 50 ms, that is 30 s; success is then judged only by the file existing
    // and being non-empty.
    for (int i = 0; i < 600 && ffmpeg.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!std::filesystem::exists(clip) || std::filesystem::file_size(clip) == 0)
        throw std::runtime_error("could not make the test clip: " + read_file(folder / "clip.log"));
    return clip;
}

json session_args(const std::string& name, const std::filesystem::path& clip, const std::vector<std::string>& rtmp_urls,
                  const std::vector<std::string>& keys, unsigned bitrate_kbps) {
    // Destinations get ids d0, d1, … in address order; keys.at(i) throws std::out_of_range when
    // there are fewer keys than addresses.
    json streams = json::array();
    for (std::size_t i = 0; i < rtmp_urls.size(); ++i) {
        streams.push_back({{"id", "d" + std::to_string(i)},
                           {"platform", "custom"},
                           {"stream_key", keys.at(i)},
                           {"rtmp_url", rtmp_urls[i]},
                           {"bitrate", bitrate_kbps},
                           {"orientation", nullptr},
                           {"proxy", nullptr}});
    }
    return {{"name", name},        {"videoPath", clip.string()}, {"isFolder", false},
            {"loopEnabled", true}, {"streams", streams},         {"encoder", "x264"}};
}

namespace {

// Fields of /proc/<pid>/stat after the name, which may itself hold spaces and parentheses.
std::vector<std::string> stat_fields(int pid, std::string* name) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return {};
    // The first '(' and the last ')' bound the name, so a name such as "a) b" still leaves the
    // remaining fields intact.
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    if (name) *name = text.substr(open + 1, close - open - 1);
    // Everything after the closing parenthesis is space-separated, so plain stream extraction
    // splits it.
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;  // [0] state, [1] ppid, ... [11] utime, [12] stime, ... [19] starttime
}

int count_entries(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    // -1 marks a folder that could not be opened, for instance because the process has gone.
    if (!dir) return -1;
    int count = 0;
    while (dirent* entry = ::readdir(dir)) {
        // Skipping names that start with '.' drops "." and "..", so only real entries are counted.
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count;
}

}  // namespace

std::vector<ProcessInfo> children_of(int parent, std::string_view name) {
    std::vector<ProcessInfo> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Only names that are all digits are process folders; entries such as "self" or "meminfo"
        // fail the end check.
        if (pid <= 0 || *end != '\0') continue;
        ProcessInfo info;
        auto fields = stat_fields(static_cast<int>(pid), &info.name);
        // Processes that vanish between readdir and the read yield no fields and are skipped.
        if (fields.size() < 20 || std::stoi(fields[1]) != parent) continue;
        info.pid = static_cast<int>(pid);
        info.state = fields[0][0];
        info.start_time = std::stoull(fields[19]);
        // Zombies are left out because they have exited but are not yet reaped, so they would
        // count as live children.
        if (info.state == 'Z' || (!name.empty() && info.name != name)) continue;
        found.push_back(info);
    }
    ::closedir(proc);
    return found;
}

bool still_running(const ProcessInfo& process) {
    auto fields = stat_fields(process.pid, nullptr);
    if (fields.size() < 20) return false;
    // A pid reused by a new process has a different start time, so it counts as gone.
    return fields[0][0] != 'Z' && std::stoull(fields[19]) == process.start_time;
}

ProcessSample sample_process(int pid) {
    ProcessSample sample;
    std::string base = "/proc/" + std::to_string(pid);
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
        // The VmRSS value is in kB; stol skips the leading blanks and stops at the " kB" unit.
        if (line.starts_with("VmRSS:")) sample.rss_kib = std::stol(line.substr(6));
    }
    // Each entry under task is a thread and each under fd an open descriptor; both stay -1 if the
    // process is gone.
    sample.threads = count_entries(base + "/task");
    sample.descriptors = count_entries(base + "/fd");
    auto fields = stat_fields(pid, nullptr);
    if (fields.size() >= 13) {
        // utime and stime are in clock ticks, so 250 ticks at 100 ticks a second give 2.5 CPU
        // seconds.
        double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
        sample.cpu_seconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
    }
    return sample;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The condition is tested before the deadline, so even a zero timeout runs it once, and it
        // is tried once more after the last sleep.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(interval);
    }
}

}  // namespace orvanto::test
