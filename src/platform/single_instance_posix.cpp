#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/process.h"
#include "platform/unique_fd.h"

namespace orvanto::platform {
namespace {

constexpr const char* LOCK_FILE_NAME = "instance.lock";
constexpr const char* SOCKET_FILE_NAME = "instance.sock";
constexpr std::string_view REQUEST_WORD = "activate";
constexpr std::string_view ANSWER = "ok\n";
constexpr std::size_t MAX_MESSAGE = 1024;
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(50);
// A client that connects and then says nothing must not hold up the next one for long.
constexpr auto CLIENT_TIME_LIMIT = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;

std::string failure(const std::string& what, int error_number) { return what + ": " + os_error_text(error_number); }

// The socket's address. A folder path too long for sun_path is reached through a descriptor of
// the folder (/proc/self/fd/N/...), which folder_fd keeps open while the address is used.
struct SocketAddress {
    sockaddr_un address{};
    socklen_t length = 0;
    UniqueFd folder_fd;
};

Result<SocketAddress> socket_address(const std::filesystem::path& folder) {
    SocketAddress result;
    result.address.sun_family = AF_UNIX;
    std::string path = (folder / SOCKET_FILE_NAME).string();
    if (path.size() >= sizeof(result.address.sun_path)) {
        result.folder_fd.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!result.folder_fd.valid()) return make_error(failure("open " + folder.string(), errno));
        path = "/proc/self/fd/" + std::to_string(result.folder_fd.get()) + "/" + SOCKET_FILE_NAME;
    }
    std::memcpy(result.address.sun_path, path.c_str(), path.size() + 1);
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return result;
}

void set_time_limit(int fd, Clock::duration limit) {
    const auto micros = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(limit).count(), 1000);
    timeval value{};
    value.tv_sec = static_cast<time_t>(micros / 1'000'000);
    value.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// One line, without its line break; nothing when the peer closed, failed or sent too much first.
std::optional<std::string> read_line(int fd) {
    std::string line;
    char buffer[256];
    while (line.size() <= MAX_MESSAGE) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        line.append(buffer, static_cast<std::size_t>(got));
        if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    }
    return std::nullopt;
}

// Startup ids are printable ASCII without blanks; anything else is dropped rather than passed on.
std::string clean_startup_id(const char* id) {
    std::string text;
    for (const char* c = id; c && *c && text.size() < 256; ++c) {
        if (*c > ' ' && *c < 0x7f) text += *c;
    }
    return text;
}

Result<void> ask_holder(const std::filesystem::path& folder, Clock::time_point deadline) {
    auto address = socket_address(folder);
    if (!address) return make_error(address.error());
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return make_error(failure("socket", errno));
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0) {
        return make_error(failure("connect", errno));
    }
    set_time_limit(socket.get(), deadline - Clock::now());
    std::string request(REQUEST_WORD);
    if (std::string id = clean_startup_id(std::getenv("DESKTOP_STARTUP_ID")); !id.empty()) request += " " + id;
    request += "\n";
    if (!send_all(socket.get(), request)) return make_error(failure("send", errno));
    auto answer = read_line(socket.get());
    if (!answer || *answer + "\n" != ANSWER) return make_error("the running instance gave no answer");
    return success();
}

std::optional<ActivationRequest> parse_request(std::string_view line) {
    if (line.substr(0, REQUEST_WORD.size()) != REQUEST_WORD) return std::nullopt;
    line.remove_prefix(REQUEST_WORD.size());
    if (line.empty()) return ActivationRequest{};
    if (line.front() != ' ') return std::nullopt;
    return ActivationRequest{clean_startup_id(std::string(line.substr(1)).c_str())};
}

// Binds a fresh socket; a file left by a holder that died is removed first. Only the lock holder
// calls this, so nobody else binds or removes the file meanwhile.
Result<UniqueFd> listen_beside(const std::filesystem::path& folder) {
    auto address = socket_address(folder);
    if (!address) return make_error(address.error());
    if (::unlink((folder / SOCKET_FILE_NAME).c_str()) != 0 && errno != ENOENT) {
        return make_error(failure("remove the old instance socket", errno));
    }
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return make_error(failure("socket", errno));
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0) {
        return make_error(failure("bind", errno));
    }
    ::chmod((folder / SOCKET_FILE_NAME).c_str(), S_IRUSR | S_IWUSR);
    if (::listen(socket.get(), 16) != 0) return make_error(failure("listen", errno));
    return socket;
}

}  // namespace

struct InstanceGuard::Impl {
    UniqueFd lock;
    UniqueFd listener;  // invalid when the socket could not be set up
    std::filesystem::path socket_path;
    UniqueFd stop_read, stop_write;
    std::thread server;

    ~Impl() {
        if (server.joinable()) {
            const char byte = 0;
            (void)!::write(stop_write.get(), &byte, 1);
            server.join();
        }
        // Still under the lock: no later holder's socket can be removed here.
        if (listener.valid()) ::unlink(socket_path.c_str());
    }

    void answer(int client, const std::function<void(const ActivationRequest&)>& handler) const {
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) return;
        set_time_limit(client, CLIENT_TIME_LIMIT);
        auto line = read_line(client);
        auto request = line ? parse_request(*line) : std::nullopt;
        if (!request) return;
        handler(*request);
        (void)send_all(client, ANSWER);
    }

    void run(const std::function<void(const ActivationRequest&)>& handler) const {
        for (;;) {
            pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents & (POLLERR | POLLNVAL)) return;
            UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client.valid()) {
                // Out of descriptors or memory: try again shortly rather than spin or give up.
                if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) std::this_thread::sleep_for(RETRY_PAUSE);
                continue;
            }
            answer(client.get(), handler);
        }
    }
};

InstanceGuard::InstanceGuard(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
InstanceGuard::~InstanceGuard() = default;

Result<void> InstanceGuard::serve(std::function<void(const ActivationRequest&)> handler) {
    if (m_impl->server.joinable()) return make_error("already serving");
    if (!m_impl->listener.valid()) return make_error("the instance socket could not be set up");
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return make_error(failure("pipe", errno));
    m_impl->stop_read.reset(pipe_fds[0]);
    m_impl->stop_write.reset(pipe_fds[1]);
    try {
        m_impl->server = std::thread([impl = m_impl.get(), handler = std::move(handler)] { impl->run(handler); });
    } catch (const std::system_error& error) {
        return make_error(std::string("start the instance thread: ") + error.what());
    }
    return success();
}

InstanceClaim claim_instance(const std::filesystem::path& folder, std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    const auto lock_path = folder / LOCK_FILE_NAME;
    std::string last_error;
    for (;;) {
        UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR));
        if (!lock.valid()) return {InstanceClaimOutcome::unguarded, nullptr, failure("open " + lock_path.string(), errno)};
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            auto impl = std::make_unique<InstanceGuard::Impl>();
            impl->lock = std::move(lock);
            impl->socket_path = folder / SOCKET_FILE_NAME;
            std::string error;
            if (auto listener = listen_beside(folder)) impl->listener = std::move(*listener);
            else error = listener.error();
            return {InstanceClaimOutcome::first, std::make_unique<InstanceGuard>(std::move(impl)), error};
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return {InstanceClaimOutcome::unguarded, nullptr, failure("lock " + lock_path.string(), errno)};
        }
        lock.reset();
        // The holder may still be setting up its socket, or may just have died: ask, else retry.
        auto asked = ask_holder(folder, deadline);
        if (asked) return {InstanceClaimOutcome::handed_over, nullptr, {}};
        last_error = asked.error();
        if (Clock::now() >= deadline) return {InstanceClaimOutcome::holder_silent, nullptr, last_error};
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
}

}  // namespace orvanto::platform
