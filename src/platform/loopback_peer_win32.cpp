#include "platform/loopback_peer.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <vector>

#include "platform/os_error.h"

namespace orvanto::platform {

PeerCheck check_loopback_peer(const AcceptedConnection& connection, std::optional<int> child) {
    if (!child) return {PeerVerdict::unknown, "the stream's ffmpeg has not started"};
    // Addresses and ports in the table are in network order, each port in the low 16 bits.
    const DWORD peer_address = ::htonl(connection.peer_address);
    const DWORD local_address = ::htonl(connection.local_address);
    const DWORD peer_port = ::htons(connection.peer_port);
    const DWORD local_port = ::htons(connection.local_port);
    std::vector<char> buffer(16 * 1024);
    for (int attempt = 0;; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD result =
            ::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (result == NO_ERROR) break;
        // The table may grow between the call that sized it and the next.
        if (result == ERROR_INSUFFICIENT_BUFFER && attempt < 4) {
            buffer.resize(size + 4096);
            continue;
        }
        return {PeerVerdict::unknown, "GetExtendedTcpTable: " + os_error_text(static_cast<int>(result))};
    }
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (row.dwLocalAddr != peer_address || (row.dwLocalPort & 0xFFFF) != peer_port ||
            row.dwRemoteAddr != local_address || (row.dwRemotePort & 0xFFFF) != local_port)
            continue;
        if (row.dwOwningPid == static_cast<DWORD>(*child)) return {PeerVerdict::admitted, {}};
        // Process 0 owns no connection. NB: wine names a socket's owner only once that process has
        // used the socket itself (sent or received); until then it gives 0.
        if (row.dwOwningPid == 0) return {PeerVerdict::pending, "no process owns the connecting socket"};
        return {PeerVerdict::refused, "process " + std::to_string(row.dwOwningPid)};
    }
    return {PeerVerdict::gone, {}};
}

bool loopback_peer_check_needs_child() { return true; }

}  // namespace orvanto::platform
