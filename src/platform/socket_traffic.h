#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/unique_fd.h"

namespace orvanto::platform {

// One TCP connection of a process and the bytes it has sent over it that the peer acknowledged.
struct SocketTraffic {
    std::uint64_t connection = 0;  // tells the process's connections apart while they live
    std::uint64_t bytes_sent = 0;

    bool operator==(const SocketTraffic&) const = default;
};

// The TCP connections (IPv4 and IPv6) of one child process with their counters, read from the
// connections themselves, so that a reading costs the same however many sockets the system
// holds. Where the system lets this process reach the child's connections only through the
// system's whole socket table, it reads that instead (tcp_traffic_of_process).
// One reader per child; not for use by two threads at once.
class ProcessTraffic {
public:
    // Make it while the child has not been waited for, so that the id still names that child.
    explicit ProcessTraffic(int pid);
    ProcessTraffic(const ProcessTraffic&) = delete;
    ProcessTraffic& operator=(const ProcessTraffic&) = delete;

    // Nothing when they cannot be read (the process is gone, no permission, no support).
    std::optional<std::vector<SocketTraffic>> read();

private:
    int m_pid;
    UniqueFd m_process;  // empty where the system gives no handle to a process
    bool m_by_table = false;
};

// The same through the system's whole table of TCP sockets; its cost grows with that table.
std::optional<std::vector<SocketTraffic>> tcp_traffic_of_process(int pid);

}  // namespace orvanto::platform
