#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace orvanto::platform {

// One TCP connection of a process and the bytes it has sent over it that the peer acknowledged.
struct SocketTraffic {
    std::uint64_t connection = 0;  // tells the process's connections apart while they live
    std::uint64_t bytes_sent = 0;

    bool operator==(const SocketTraffic&) const = default;
};

// The process's own TCP connections (IPv4 and IPv6) with their counters, or nothing when they
// cannot be read here (the process is gone, no permission, no support in the system).
std::optional<std::vector<SocketTraffic>> tcp_traffic_of_process(int pid);

}  // namespace orvanto::platform
