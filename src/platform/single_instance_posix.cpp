#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace orvanto::platform {
namespace {

constexpr const char* LOCK_FILE_NAME = "instance.lock";
constexpr const char* SOCKET_FILE_NAME = "instance.sock";
constexpr std::string_view REQUEST_WORD = "activate";
constexpr std::string_view IDENTIFY_WORD = "identify";
constexpr std::string_view ANSWER = "ok\n";
// A service's answer: this word, a blank and its page's address.
constexpr std::string_view SERVICE_WORD = "service";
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

void set_send_time_limit(int fd, Clock::duration limit) {
    const auto micros =
        std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit).count(), 1000);
    timeval value{};
    value.tv_sec = static_cast<time_t>(micros / 1'000'000);
    value.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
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

// One line, without its line break; nothing when the peer closed, failed, sent too much first,
// the deadline passed or stop_fd (when given) became readable.
std::optional<std::string> read_line(int fd, Clock::time_point deadline, int stop_fd = -1) {
    std::string line;
    char buffer[256];
    while (line.size() <= MAX_MESSAGE) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left, 60'000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[1].revents != 0) return std::nullopt;
        if (ready == 0) continue;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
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

struct Asked {
    bool answered = false;
    bool reached = false;  // something listens on the socket, whether or not it answered
    std::string error;
    std::optional<std::string> service_address;  // the holder is a service
};

Asked ask_holder(const std::filesystem::path& folder, Clock::time_point deadline, InstanceAsk ask) {
    auto address = socket_address(folder);
    if (!address) return {false, false, address.error()};
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return {false, false, failure("socket", errno)};
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0) {
        return {false, false, failure("connect", errno)};
    }
    set_send_time_limit(socket.get(), deadline - Clock::now());
    std::string request(ask == InstanceAsk::identify ? IDENTIFY_WORD : REQUEST_WORD);
    if (std::string id = clean_startup_id(std::getenv("DESKTOP_STARTUP_ID"));
        !id.empty() && ask == InstanceAsk::activate)
        request += " " + id;
    request += "\n";
    if (!send_all(socket.get(), request)) return {false, true, failure("send", errno)};
    auto answer = read_line(socket.get(), deadline);
    if (answer && answer->starts_with(std::string(SERVICE_WORD) + " ")) {
        return {true, true, {}, answer->substr(SERVICE_WORD.size() + 1)};
    }
    if (!answer || *answer + "\n" != ANSWER) return {false, true, "the running instance gave no answer"};
    return {true, true, {}, std::nullopt};
}

// An identify request is answered without reaching the handler: nothing.
std::optional<ActivationRequest> parse_request(std::string_view line) {
    if (line.substr(0, REQUEST_WORD.size()) != REQUEST_WORD) return std::nullopt;
    line.remove_prefix(REQUEST_WORD.size());
    if (line.empty()) return ActivationRequest{};
    if (line.front() != ' ') return std::nullopt;
    return ActivationRequest{clean_startup_id(std::string(line.substr(1)).c_str())};
}

// Makes room for the socket: a socket left by a holder that died is removed; anything else there
// (a folder, a file, a link) is not ours to remove and is moved aside, as the lock's place is.
Result<void> clear_socket_path(const std::filesystem::path& path) {
    struct stat found {};
    if (::lstat(path.c_str(), &found) != 0) {
        return errno == ENOENT ? success() : make_error(failure("look at " + path.string(), errno));
    }
    if (S_ISSOCK(found.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return make_error(failure("remove the old instance socket " + path.string(), errno));
        }
        return success();
    }
    if (auto moved = move_aside(path, "moved"); !moved) {
        return make_error(path.string() + " is not a socket and cannot be moved aside: " + moved.error());
    }
    return success();
}

// Binds a fresh socket where the old one was. Only the lock holder calls this, so nobody else
// binds or clears the path meanwhile (without a lock to be had, a start calls it once nobody
// answered on the socket, which leaves only racing starts unguarded).
Result<UniqueFd> listen_beside(const std::filesystem::path& folder) {
    auto address = ORVANTO_TRY(socket_address(folder));
    ORVANTO_TRY(clear_socket_path(folder / SOCKET_FILE_NAME));
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return make_error(failure("socket", errno));
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
        return make_error(failure("bind", errno));
    }
    ::chmod((folder / SOCKET_FILE_NAME).c_str(), S_IRUSR | S_IWUSR);
    if (::listen(socket.get(), 16) != 0) return make_error(failure("listen", errno));
    return socket;
}

bool is_regular_file(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// NB: O_NONBLOCK, so that a FIFO in the lock's place cannot block the open.
int open_lock_file(const std::filesystem::path& path) {
    constexpr int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | flags, S_IRUSR | S_IWUSR);
    if (fd >= 0 || (errno != EACCES && errno != EPERM && errno != EROFS)) return fd;
    // flock needs no write access: a lock file left by another user (one start as root), an
    // immutable one or one on a read-only file system still serves through a read-only descriptor.
    const int refused = errno;
    fd = ::open(path.c_str(), O_RDONLY | flags);
    if (fd < 0 && errno == ENOENT) errno = refused;
    return fd;
}

// Renames what stands where the lock goes to <name>.moved-<UTC time>, never replacing anything.
// Racing starts take a lock on the folder itself for the look and the rename, so that none of
// them moves away a lock file that another has just made in its place.
Result<void> move_lock_path_aside(const std::filesystem::path& folder, const std::filesystem::path& path) {
    UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd.valid()) return make_error(failure("open " + folder.string(), errno));
    while (::flock(folder_fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return make_error(failure("lock " + folder.string(), errno));
    }
    struct stat found {};
    if (::lstat(path.c_str(), &found) != 0) {
        return errno == ENOENT ? success() : make_error(failure("look at " + path.string(), errno));
    }
    if (S_ISREG(found.st_mode)) return success();

    if (auto moved = move_aside(path, "moved"); !moved) {
        return make_error(path.string() + " is not a file and cannot be moved aside: " + moved.error());
    }
    return success();
}

// The lock file, open: read-write, else read-only. Whatever else stands in its place is moved
// aside; the error says why no lock file can be had.
Result<UniqueFd> open_lock(const std::filesystem::path& folder, const std::filesystem::path& path) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        UniqueFd lock(open_lock_file(path));
        if (lock.valid() && is_regular_file(lock.get())) return lock;
        const int refused = errno;
        const bool no_file = lock.valid() || refused == EISDIR || refused == ELOOP || refused == ENXIO;
        lock.reset();
        // A folder, a symbolic link, a socket or a FIFO, whether or not it could be opened. A
        // racing start may have moved it aside and made the file since: then it is tried again.
        struct stat found {};
        const bool found_now = ::lstat(path.c_str(), &found) == 0;
        if (found_now && !S_ISREG(found.st_mode)) {
            ORVANTO_TRY(move_lock_path_aside(folder, path));
        } else if (!no_file) {
            return make_error(failure("open " + path.string(), refused));
        }
    }
    return make_error("open " + path.string() + ": something else keeps taking its place");
}

}  // namespace

struct InstanceGuard::Impl {
    std::filesystem::path folder;
    UniqueFd lock;            // invalid when no lock could be had
    UniqueFd listener;        // invalid when the socket could not be set up, or once serving stopped
    dev_t socket_device = 0;  // what the socket path named once bound
    ino_t socket_inode = 0;
    UniqueFd watch;  // the folder's changes, to notice a socket path removed or replaced
    UniqueFd stop_read, stop_write;
    std::thread server;

    ~Impl() { stop(); }

    std::filesystem::path socket_path() const { return folder / SOCKET_FILE_NAME; }

    Result<void> bind_socket() {
        auto socket = ORVANTO_TRY(listen_beside(folder));
        struct stat bound {};
        if (::lstat(socket_path().c_str(), &bound) == 0) {
            socket_device = bound.st_dev;
            socket_inode = bound.st_ino;
        }
        listener = std::move(socket);
        return success();
    }

    // Set before serving starts, read only by the server thread.
    std::optional<std::string> service_address;

    // Told each new failure to make the socket again while serving; runs on the server thread.
    std::function<void(const std::string&)> on_failure;
    std::string last_failure;

    bool socket_path_is_ours() const {
        struct stat now {};
        return listener.valid() && ::lstat(socket_path().c_str(), &now) == 0 && S_ISSOCK(now.st_mode) &&
               now.st_dev == socket_device && now.st_ino == socket_inode;
    }

    void stop() {
        if (server.joinable()) {
            const char byte = 0;
            (void)!::write(stop_write.get(), &byte, 1);
            server.join();
        }
        // Without the lock another start may have bound the path since; only our own goes.
        if (socket_path_is_ours()) ::unlink(socket_path().c_str());
        listener.reset();
        watch.reset();
    }

    void answer(int client, const std::function<void(const ActivationRequest&)>& handler) const {
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) return;
        set_send_time_limit(client, CLIENT_TIME_LIMIT);
        auto line = read_line(client, Clock::now() + CLIENT_TIME_LIMIT, stop_read.get());
        if (!line || (*line != IDENTIFY_WORD && !parse_request(*line))) return;
        if (service_address) {
            (void)send_all(client, std::string(SERVICE_WORD) + " " + *service_address + "\n");
            return;
        }
        if (*line == IDENTIFY_WORD) {
            (void)send_all(client, ANSWER);
            return;
        }
        auto request = parse_request(*line);
        if (!request) return;
        handler(*request);
        (void)send_all(client, ANSWER);
    }

    // Something in the folder changed; the sessions file's saves come here too.
    void check_socket_path() {
        char events[4096];
        while (::read(watch.get(), events, sizeof events) > 0) {}
        if (socket_path_is_ours()) return;
        // The old listener goes only once a new one is bound: a failed bind keeps what still works.
        // The folder's next change tries again; a failure is told once, not at every save.
        if (auto bound = bind_socket(); !bound) {
            if (bound.error() != last_failure && on_failure) on_failure(bound.error());
            last_failure = bound.error();
        } else {
            last_failure.clear();
        }
    }

    void run(const std::function<void(const ActivationRequest&)>& handler) {
        for (;;) {
            pollfd fds[3] = {{listener.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}, {watch.get(), POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[2].revents != 0) {
                check_socket_path();
                continue;
            }
            if (fds[0].revents & (POLLERR | POLLNVAL)) return;
            if (!(fds[0].revents & POLLIN)) continue;
            UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client.valid()) {
                // Out of descriptors or memory: try again shortly rather than spin or give up.
                if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
                    std::this_thread::sleep_for(RETRY_PAUSE);
                continue;
            }
            answer(client.get(), handler);
        }
    }
};

InstanceGuard::InstanceGuard(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
InstanceGuard::~InstanceGuard() = default;

Result<void> InstanceGuard::serve(std::function<void(const ActivationRequest&)> handler,
                                  std::function<void(const std::string&)> on_failure) {
    if (m_impl->server.joinable()) return make_error("already serving");
    m_impl->on_failure = std::move(on_failure);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return make_error(failure("pipe", errno));
    m_impl->stop_read.reset(pipe_fds[0]);
    m_impl->stop_write.reset(pipe_fds[1]);
    // Without a watch (the user's inotify instances all taken) a removed socket stays removed.
    m_impl->watch.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (m_impl->watch.valid() &&
        ::inotify_add_watch(m_impl->watch.get(), m_impl->folder.c_str(),
                            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR) < 0) {
        m_impl->watch.reset();
    }
    // Without a socket yet, the watch alone lets a later change of the folder make one.
    if (!m_impl->listener.valid() && !m_impl->watch.valid()) {
        return make_error("the instance socket could not be set up");
    }
    try {
        m_impl->server = std::thread([impl = m_impl.get(), handler = std::move(handler)] { impl->run(handler); });
    } catch (const std::system_error& error) {
        return make_error(std::string("start the instance thread: ") + error.what());
    }
    return success();
}

void InstanceGuard::serve_as_service(std::string address) { m_impl->service_address = std::move(address); }

void InstanceGuard::stop_serving() { m_impl->stop(); }

namespace {

std::unique_ptr<InstanceGuard> make_guard(const std::filesystem::path& folder, UniqueFd lock, std::string& error) {
    auto impl = std::make_unique<InstanceGuard::Impl>();
    impl->folder = folder;
    impl->lock = std::move(lock);
    if (auto bound = impl->bind_socket(); !bound) {
        impl->last_failure = bound.error();
        error = error.empty() ? bound.error() : error + "; " + bound.error();
    }
    return std::make_unique<InstanceGuard>(std::move(impl));
}

// No lock to be had: a start that listens on the socket still hands later starts over.
InstanceClaim answered_claim(Asked asked) {
    if (asked.service_address)
        return {InstanceClaimOutcome::held_by_service, nullptr, {}, std::move(*asked.service_address)};
    return {InstanceClaimOutcome::handed_over, nullptr, {}};
}

InstanceClaim claim_without_lock(const std::filesystem::path& folder, Clock::time_point deadline, std::string why,
                                 InstanceAsk ask) {
    auto asked = ask_holder(folder, deadline, ask);
    if (asked.answered) return answered_claim(std::move(asked));
    if (asked.reached) return {InstanceClaimOutcome::holder_silent, nullptr, asked.error};
    auto guard = make_guard(folder, UniqueFd(), why);
    return {InstanceClaimOutcome::unguarded, std::move(guard), why};
}

}  // namespace

InstanceClaim claim_instance(const std::filesystem::path& folder, std::chrono::milliseconds patience, InstanceAsk ask) {
    const auto deadline = Clock::now() + patience;
    const auto lock_path = folder / LOCK_FILE_NAME;
    for (;;) {
        auto lock = open_lock(folder, lock_path);
        if (!lock) return claim_without_lock(folder, deadline, lock.error(), ask);
        if (::flock(lock->get(), LOCK_EX | LOCK_NB) == 0) {
            std::string error;
            auto guard = make_guard(folder, std::move(*lock), error);
            return {InstanceClaimOutcome::first, std::move(guard), error};
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return claim_without_lock(folder, deadline, failure("lock " + lock_path.string(), errno), ask);
        }
        lock->reset();
        // The holder may still be setting up its socket, may be ending, or may just have died:
        // ask, else retry.
        auto asked = ask_holder(folder, deadline, ask);
        if (asked.answered) return answered_claim(std::move(asked));
        if (Clock::now() >= deadline) return {InstanceClaimOutcome::holder_silent, nullptr, asked.error};
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
}

}  // namespace orvanto::platform
