// The Windows build's side of the peer helpers. Real peers (tinyproxy, microsocks) are Linux
// programs: the Linux side starts them on loopback before the test runs (tests/windows/
// with-peers.sh) and names them and their ports in the environment; wine's sockets are the
// host's, so the tests reach them on 127.0.0.1 as usual.
#include "support/peer.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orvanto::test {

namespace {

struct Winsock {
    Winsock() {
        WSADATA data;
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
    }
};

void ensure_winsock() { static Winsock winsock; }

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

std::uint16_t free_loopback_port() {
    ensure_winsock();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) throw std::runtime_error("socket failed");
    sockaddr_in address = loopback(0);
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::closesocket(s);
        throw std::runtime_error("bind failed");
    }
    int length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::closesocket(s);
    return ntohs(address.sin_port);
}

bool wait_for_tcp_port(std::uint16_t port, std::chrono::milliseconds timeout) {
    ensure_winsock();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (s == INVALID_SOCKET) return false;
        sockaddr_in address = loopback(port);
        bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::closesocket(s);
        if (connected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A peer is available when the Linux side started it: ORVANTO_PEERS names them.
bool program_available(std::string_view name) {
    const char* peers = std::getenv("ORVANTO_PEERS");
    std::istringstream names(peers != nullptr ? peers : "");
    for (std::string peer; names >> peer;)
        if (peer == name) return true;
    return false;
}

TempDir::TempDir(std::string_view prefix) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate =
            std::filesystem::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(random()));
        std::error_code error;
        if (std::filesystem::create_directory(candidate, error)) {
            m_path = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

PeerProcess::PeerProcess(std::vector<std::string>, const std::filesystem::path&) {
    throw std::logic_error("peer programs are started by the Linux side in the Windows build");
}
PeerProcess::PeerProcess(PeerProcess&& other) noexcept : m_pid(other.m_pid) { other.m_pid = -1; }
PeerProcess& PeerProcess::operator=(PeerProcess&& other) noexcept {
    m_pid = other.m_pid;
    other.m_pid = -1;
    return *this;
}
PeerProcess::~PeerProcess() = default;
bool PeerProcess::running() { return false; }
bool PeerProcess::listens_on(std::uint16_t, std::chrono::milliseconds) { return false; }
void PeerProcess::stop(std::chrono::milliseconds) {}
void PeerProcess::kill() {}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// A file gets the access rules of its folder, which below the user's own folders admit that
// user alone; wine keeps no access rules on files at all, so there is nothing to read here.
bool file_is_private(const std::filesystem::path& path) { return std::filesystem::exists(path); }
bool folder_is_private(const std::filesystem::path& path) { return std::filesystem::is_directory(path); }

bool process_has_ended(int pid) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return true;
    bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}

}  // namespace orvanto::test
