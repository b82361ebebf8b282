#pragma once

// Helpers for tests that run real peer programs (ingest server, proxies) on loopback.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvanto::test {

// A port on 127.0.0.1 that was free a moment ago (bound to port 0 and released).
std::uint16_t free_loopback_port();

// True once a TCP connection to 127.0.0.1:port succeeds, false when the time runs out.
bool wait_for_tcp_port(std::uint16_t port, std::chrono::milliseconds timeout);

// The ports on 127.0.0.1 that sockets of the process listen on, by the socket inodes among its
// descriptors and the kernel's table of TCP sockets.
std::vector<std::uint16_t> listening_loopback_ports(int pid);

// True when the program is found on PATH (or is an executable path).
bool program_available(std::string_view name);

// A fresh, empty folder below the system's temporary folder; removed by TempDir's destructor.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "orvanto-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// A peer program started by argv (no shell). Its standard output and error go to log_file
// (or /dev/null). It dies with the test process, and is stopped by its pid on destruction.
class PeerProcess {
public:
    PeerProcess() = default;
    PeerProcess(std::vector<std::string> argv, const std::filesystem::path& log_file = {});
    PeerProcess(PeerProcess&& other) noexcept;
    PeerProcess& operator=(PeerProcess&& other) noexcept;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess();

    int pid() const { return m_pid; }
    bool running();
    // True once this process itself listens on 127.0.0.1:port (not some other process that took
    // the port meanwhile), false when the time runs out or the process ends.
    bool listens_on(std::uint16_t port, std::chrono::milliseconds timeout);
    // SIGTERM, then SIGKILL after the grace period; reaps the process.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
    // SIGKILL at once, reaps the process (a peer that dies abruptly).
    void kill();

private:
    int m_pid = -1;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// True when only the file's owner may read or write it.
bool file_is_private(const std::filesystem::path& path);
// True when only the folder's owner may enter or list it.
bool folder_is_private(const std::filesystem::path& path);

// True when the process with this id has ended and, where the system keeps ended children
// until their parent reaps them, has been reaped.
bool process_has_ended(int pid);

}  // namespace orvanto::test
