#include "platform/loopback_peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace orvanto::platform {
namespace {

// The owner of the one TCP socket whose own end is (source) and whose peer is (destination):
// an exact sock_diag lookup, which costs the same however many sockets the system holds.
// Nothing when the kernel offers no such lookup; -1 when no process holds such a socket (a socket
// closed by its process lingers without an owner, its inode 0).
std::optional<long> owner_by_sock_diag(const AcceptedConnection& c, std::string& failure) {
    UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!netlink.valid()) {
        failure = "sock_diag: " + os_error_text(errno);
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = htons(c.peer_port);
    request.body.id.idiag_dport = htons(c.local_port);
    request.body.id.idiag_src[0] = htonl(c.peer_address);
    request.body.id.idiag_dst[0] = htonl(c.local_address);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        failure = "sock_diag: " + os_error_text(errno);
        return std::nullopt;
    }
    alignas(nlmsghdr) char buffer[4096];
    const ssize_t received = ::recv(netlink.get(), buffer, sizeof buffer, 0);
    if (received < static_cast<ssize_t>(sizeof(nlmsghdr))) {
        failure = "sock_diag: " + (received < 0 ? os_error_text(errno) : std::string("short answer"));
        return std::nullopt;
    }
    const auto* message = reinterpret_cast<const nlmsghdr*>(buffer);
    if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        if (error->error == -ENOENT) return -1;
        failure = "sock_diag: " + os_error_text(-error->error);
        return std::nullopt;
    }
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        failure = "sock_diag: unexpected answer";
        return std::nullopt;
    }
    const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    if (socket->idiag_inode == 0) return -1;
    return socket->idiag_uid;
}

// The same from /proc/net/tcp, whose addresses are the raw 32-bit values in hexadecimal and whose
// ports are in host order: a walk through every IPv4 socket of the system.
std::optional<long> owner_by_proc_table(const AcceptedConnection& c, std::string& failure) {
    std::ifstream table("/proc/net/tcp");
    if (!table) {
        failure += (failure.empty() ? "" : "; ") + std::string("/proc/net/tcp cannot be read");
        return std::nullopt;
    }
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        unsigned local_address = 0, local_port = 0, remote_address = 0, remote_port = 0, state = 0;
        unsigned long uid = 0, inode = 0;
        if (std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %lu %*d %lu", &local_address,
                        &local_port, &remote_address, &remote_port, &state, &uid, &inode) != 7)
            continue;
        if (local_address == htonl(c.peer_address) && local_port == c.peer_port &&
            remote_address == htonl(c.local_address) && remote_port == c.local_port)
            return inode == 0 ? -1 : static_cast<long>(uid);
    }
    return -1;
}

}  // namespace

PeerCheck check_loopback_peer(const AcceptedConnection& connection, std::optional<int>) {
    std::string failure;
    auto owner = owner_by_sock_diag(connection, failure);
    if (!owner) owner = owner_by_proc_table(connection, failure);
    if (!owner) return {PeerVerdict::unknown, failure};
    if (*owner < 0) return {PeerVerdict::gone, {}};
    if (static_cast<uid_t>(*owner) == ::geteuid()) return {PeerVerdict::admitted, {}};
    return {PeerVerdict::refused, "user " + std::to_string(*owner)};
}

bool loopback_peer_check_needs_child() { return false; }

}  // namespace orvanto::platform
