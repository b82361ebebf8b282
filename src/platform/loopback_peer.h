#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvanto::platform {

// The two ends of a TCP connection over IPv4 that this process accepted, addresses and ports in
// host byte order.
struct AcceptedConnection {
    std::uint32_t peer_address = 0;
    std::uint16_t peer_port = 0;
    std::uint32_t local_address = 0;
    std::uint16_t local_port = 0;
};

// gone: the connecting socket was closed before it could be looked at; nobody is left to serve.
// pending: the system cannot name the owner yet; a look a little later may.
enum class PeerVerdict { admitted, refused, gone, pending, unknown };

struct PeerCheck {
    PeerVerdict verdict = PeerVerdict::unknown;
    // Who connected ("user 1001", "process 4242") when refused; why it cannot be told when unknown.
    std::string detail;
};

// Whether the connecting end of an accepted loopback connection is ours: where the system names
// a socket's owner by user (Linux), a socket of this process's user; where it names the owning
// process (Windows), a socket of the process `child`. Other users cannot read one another's
// sockets on the second kind, so a process is what tells the child from its siblings there.
PeerCheck check_loopback_peer(const AcceptedConnection& connection, std::optional<int> child);

// Whether check_loopback_peer can decide only once the child's process id is known.
bool loopback_peer_check_needs_child();

}  // namespace orvanto::platform
