#include "platform/socket_traffic.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/unique_fd.h"

namespace orvanto::platform {
namespace {

// Inodes of the sockets among the process's descriptors; nothing when its descriptors cannot be read.
std::optional<std::unordered_set<std::uint64_t>> socket_inodes(int pid) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return std::nullopt;
    std::unordered_set<std::uint64_t> inodes;
    constexpr std::string_view prefix = "socket:[";
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        char target[64];
        const std::string link = folder + "/" + entry->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        if (length <= static_cast<ssize_t>(prefix.size())) continue;
        target[length] = '\0';
        if (std::string_view(target, prefix.size()) != prefix) continue;
        inodes.insert(std::strtoull(target + prefix.size(), nullptr, 10));
    }
    ::closedir(listing);
    return inodes;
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
                // Older kernels send a shorter tcp_info without the counter.
                constexpr std::size_t needed = offsetof(tcp_info, tcpi_bytes_acked) + sizeof(std::uint64_t);
                if (RTA_PAYLOAD(attribute) < needed) return false;
                std::uint64_t acked = 0;
                std::memcpy(&acked, static_cast<const char*>(RTA_DATA(attribute)) + offsetof(tcp_info, tcpi_bytes_acked),
                            sizeof acked);
                traffic.bytes_sent = acked;
            }
            found.push_back(traffic);
        }
    }
}

}  // namespace

std::optional<std::vector<SocketTraffic>> tcp_traffic_of_process(int pid) {
    auto inodes = socket_inodes(pid);
    if (!inodes) return std::nullopt;
    std::vector<SocketTraffic> found;
    if (inodes->empty()) return found;
    UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!netlink.valid()) return std::nullopt;
    for (std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
        if (!dump_family(netlink, family, *inodes, found)) return std::nullopt;
    }
    return found;
}

}  // namespace orvanto::platform
