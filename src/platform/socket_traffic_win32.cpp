#include "platform/socket_traffic.h"

namespace orvanto::platform {

// Windows keeps per-connection byte counts (GetPerTcpConnectionEStats), but only once their
// collection was switched on with SetPerTcpConnectionEStats, which needs administrator rights;
// the connection table alone (GetExtendedTcpTable) carries no counts. So they cannot be read
// here.
std::optional<std::vector<SocketTraffic>> tcp_traffic_of_process(int) { return std::nullopt; }

ProcessTraffic::ProcessTraffic(int pid) : m_pid(pid) {}

std::optional<std::vector<SocketTraffic>> ProcessTraffic::read() { return tcp_traffic_of_process(m_pid); }

}  // namespace orvanto::platform
