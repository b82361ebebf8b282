#include "platform/socket_traffic.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
// NB: glibc 2.36's header declares these without C linkage (fixed in 2.37); the wrapper can go
// once Debian's glibc is newer.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/unique_fd.h"

namespace orvanto::platform {
namespace {

struct SocketDescriptor {
    int fd;
    std::uint64_t inode;
};

// The sockets among the process's descriptors; nothing when its descriptors cannot be read.
std::optional<std::vector<SocketDescriptor>> socket_descriptors(int pid) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return std::nullopt;
    std::vector<SocketDescriptor> sockets;
    constexpr std::string_view prefix = "socket:[";
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        char target[64];
        const std::string link = folder + "/" + entry->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        if (length <= static_cast<ssize_t>(prefix.size())) continue;
        target[length] = '\0';
        if (std::string_view(target, prefix.size()) != prefix) continue;
        sockets.push_back({std::atoi(entry->d_name), std::strtoull(target + prefix.size(), nullptr, 10)});
    }
    ::closedir(listing);
    return sockets;
}

// Older kernels send a shorter tcp_info without the counter.
constexpr std::size_t TCP_INFO_WITH_BYTES_ACKED = offsetof(tcp_info, tcpi_bytes_acked) + sizeof(std::uint64_t);

enum class Duplicated { read, not_tcp, closed, process_gone, refused, failed };

// Reads the counter through a duplicate of the child's descriptor. NB: the duplicate is closed
// at once: held on, it would keep the connection open after ffmpeg closed it.
Duplicated read_duplicate(const UniqueFd& process, const SocketDescriptor& socket, SocketTraffic& traffic) {
    UniqueFd duplicate(::pidfd_getfd(process.get(), socket.fd, 0));
    if (!duplicate.valid()) {
        switch (errno) {
        case EBADF: return Duplicated::closed;
        case ESRCH: return Duplicated::process_gone;
        case EPERM:
        case EACCES:
        case ENOSYS: return Duplicated::refused;
        default: return Duplicated::failed;
        }
    }
    // The number may name another socket by now; the duplicate's own inode tells.
    struct stat status {};
    if (::fstat(duplicate.get(), &status) != 0 || !S_ISSOCK(status.st_mode)) return Duplicated::closed;
    tcp_info info{};
    socklen_t length = sizeof info;
    // Every kernel that can duplicate a descriptor has the counter in tcp_info.
    if (::getsockopt(duplicate.get(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return Duplicated::not_tcp;
    traffic = {static_cast<std::uint64_t>(status.st_ino), info.tcpi_bytes_acked};
    return Duplicated::read;
}

// One sock_diag dump of the system's TCP sockets of a family; the counters of those in `wanted`
// are added to `found`. False when the dump could not be made.
bool dump_family(const UniqueFd& netlink, std::uint8_t family, const std::unordered_set<std::uint64_t>& wanted,
                 std::vector<SocketTraffic>& found) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.body.sdiag_family = family;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.idiag_ext = 1u << (INET_DIAG_INFO - 1);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        return false;
    }

    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        const ssize_t received = ::recv(netlink.get(), buffer, sizeof buffer, 0);
        if (received <= 0) return false;
        int remaining = static_cast<int>(received);
// NB: NLMSG_OK compares the header's unsigned length with the int it is given, as the netlink
// manual has it; clang warns about the comparison inside the system's macro, GCC does not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_type == NLMSG_DONE) return true;
            if (message->nlmsg_type == NLMSG_ERROR) return false;
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
            const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
            if (!wanted.contains(socket->idiag_inode)) continue;
            SocketTraffic traffic{socket->idiag_inode, 0};
            int attributes_length = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof *socket));
            for (auto* attribute = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(socket) + 1);
                 RTA_OK(attribute, attributes_length); attribute = RTA_NEXT(attribute, attributes_length)) {
                if (attribute->rta_type != INET_DIAG_INFO) continue;
                if (RTA_PAYLOAD(attribute) < TCP_INFO_WITH_BYTES_ACKED) return false;
                std::uint64_t acked = 0;
                std::memcpy(&acked,
                            static_cast<const char*>(RTA_DATA(attribute)) + offsetof(tcp_info, tcpi_bytes_acked),
                            sizeof acked);
                traffic.bytes_sent = acked;
            }
            found.push_back(traffic);
        }
#pragma GCC diagnostic pop
    }
}

}  // namespace

ProcessTraffic::ProcessTraffic(int pid) : m_pid(pid), m_process(::pidfd_open(pid, 0)) {}

std::optional<std::vector<SocketTraffic>> ProcessTraffic::read() {
    // Duplicating needs the right to trace the child: given to a parent by default, also under
    // Yama's ptrace_scope 1, refused under 2 and 3 or by a security module.
    if (!m_process.valid() || m_by_table) return tcp_traffic_of_process(m_pid);
    auto sockets = socket_descriptors(m_pid);
    if (!sockets) return std::nullopt;
    std::vector<SocketTraffic> found;
    for (const auto& socket : *sockets) {
        SocketTraffic traffic;
        switch (read_duplicate(m_process, socket, traffic)) {
        case Duplicated::read: found.push_back(traffic); break;
        case Duplicated::not_tcp:
        case Duplicated::closed: break;
        case Duplicated::process_gone:
        case Duplicated::failed: return std::nullopt;
        case Duplicated::refused: m_by_table = true; return tcp_traffic_of_process(m_pid);
        }
    }
    return found;
}

std::optional<std::vector<SocketTraffic>> tcp_traffic_of_process(int pid) {
    auto sockets = socket_descriptors(pid);
    if (!sockets) return std::nullopt;
    std::vector<SocketTraffic> found;
    if (sockets->empty()) return found;
    std::unordered_set<std::uint64_t> inodes;
    for (const auto& socket : *sockets) inodes.insert(socket.inode);
    UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!netlink.valid()) return std::nullopt;
    for (std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
        if (!dump_family(netlink, family, inodes, found)) return std::nullopt;
    }
    return found;
}

}  // namespace orvanto::platform
