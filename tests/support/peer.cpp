/*
 * Linux helpers for tests that run peer programs on loopback. PeerProcess forks and execs a
 * program in its own process group, with stdin from /dev/null and stdout and stderr appended to a
 * log, and has the kernel kill it when the test process dies. running() reaps it without blocking,
 * stop() sends SIGTERM and then SIGKILL after a grace period, and listens_on() polls running()
 * together with listening_loopback_ports(), which reads /proc to find the loopback ports the
 * process's own sockets listen on. m_pid is -1 whenever no child is owned, and every reaping path
 * sets it so.
 */
#include "support/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace orvanto::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

std::vector<std::uint16_t> listening_loopback_ports(int pid) {
    std::error_code error;
    std::set<std::string> inodes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        // Descriptor links to sockets read "socket:[inode]"; substr(8, size - 9) keeps just the
        // digits between the brackets.
        if (!error && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<std::uint16_t> ports;
    // This table lists every IPv4 TCP socket of the process's network namespace, not only its own;
    // the inode set narrows it to this process.
    std::istringstream table(read_file("/proc/" + std::to_string(pid) + "/net/tcp"));
    std::string line;
    // Skips the header row.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string field[10];
        // Whitespace-separated columns: the local address is field 1, the state field 3, the inode
        // field 9.
        for (auto& f : field) fields >> f;
        // The local address is a hex address, a colon and a hex port; substr(9) takes the port
        // after the 9-character prefix, so 1F90 gives 8080.
        if (field[1].rfind("0100007F:", 0) == 0 && field[3] == "0A" && inodes.contains(field[9]))
            ports.push_back(static_cast<std::uint16_t>(std::stoul(field[1].substr(9), nullptr, 16)));
    }
    return ports;
}

std::uint16_t free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address = loopback(0);
    // Port 0 lets the kernel choose; getsockname reads its choice. The socket is closed before
    // returning, so another process may take the port before the caller uses it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "bind");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool wait_for_tcp_port(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // A new socket for each try.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in address = loopback(port);
        bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (connected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool program_available(std::string_view name) {
    std::string program(name);
    // A name containing a slash is checked as a path, not searched for on PATH.
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    // Falls back to /usr/bin:/bin when PATH is unset; empty entries are skipped below.
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

TempDir::TempDir(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Errors are ignored so that the destructor cannot throw.
    std::filesystem::remove_all(m_path, ignored);
}

PeerProcess::PeerProcess(std::vector<std::string> argv, const std::filesystem::path& log_file) {
    if (argv.empty()) throw std::invalid_argument("PeerProcess: empty argv");
    std::vector<char*> args;
    // Pointers into the strings of argv, this constructor's own parameter, so they stay valid
    // through exec in the child's copy of memory; they are built before fork because the child
    // makes only async-signal-safe calls.
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    std::string log = log_file.empty() ? std::string("/dev/null") : log_file.string();
    // Taken before fork so the child can tell whether its parent ended before the death signal was
    // set.
    pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that ended before prctl leaves the child reparented, with no death signal to
        // come, so it exits at once.
        if (::getppid() != parent) ::_exit(127);
        ::setpgid(0, 0);
        // If either open fails, the inherited descriptor is left in place.
        int null_in = ::open("/dev/null", O_RDONLY);
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (null_in >= 0) ::dup2(null_in, 0);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    m_pid = pid;
}

// The moved-from object gets -1, so its destructor stops nothing.
PeerProcess::PeerProcess(PeerProcess&& other) noexcept : m_pid(other.m_pid) { other.m_pid = -1; }

PeerProcess& PeerProcess::operator=(PeerProcess&& other) noexcept {
    if (this != &other) {
        // Stops the child owned so far, so it is not left running with no owner.
        stop();
        m_pid = other.m_pid;
        other.m_pid = -1;
    }
    return *this;
}

PeerProcess::~PeerProcess() { stop(); }

bool PeerProcess::running() {
    if (m_pid <= 0) return false;
    int status = 0;
    // WNOHANG returns the pid once reaped and 0 while running; -1 (an error) also answers false
    // but keeps m_pid.
    pid_t result = ::waitpid(m_pid, &status, WNOHANG);
    if (result == m_pid) {
        m_pid = -1;
        return false;
    }
    return result == 0;
}

bool PeerProcess::listens_on(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Answers false at once when the process exits, instead of waiting out the timeout.
        if (!running()) return false;
        if (std::ranges::count(listening_loopback_ports(m_pid), port) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void PeerProcess::stop(std::chrono::milliseconds grace) {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Any nonzero result, reaped or error, ends the wait and forgets the pid.
        if (::waitpid(m_pid, &status, WNOHANG) != 0) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Grace ran out: SIGKILL and a blocking reap.
    kill();
}

void PeerProcess::kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

bool file_is_private(const std::filesystem::path& path) {
    struct stat info {};
    // Compares the permission bits exactly: 0600 passes, 0640 or 0400 does not.
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & 0777) == 0600;
}

bool folder_is_private(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & 0777) == 0700;
}

// The /proc entry stays while the process is an unreaped zombie, so this is true only after
// reaping.
bool process_has_ended(int pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

}  // namespace orvanto::test
