#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/result.h"
#include "proxy_tunnel/proxy_config.h"
#include "proxy_tunnel/proxy_test.h"
#include "proxy_tunnel/tunnel_handle.h"

namespace orvanto::proxy_tunnel {

// Gets each "proxy tunnel: " line the tunnel writes to standard error (without the line end), so
// that its owner can show it too. Called on a worker of the tunnel runtime: it must not block.
using TunnelReport = std::function<void(const std::string& line)>;

// How long a connection's handshake with the proxy may take, as long as a proxy test may: a proxy
// that takes the connection and never answers (one of the other type, say) would hold it for good.
// The relay that follows has no limit.
inline constexpr std::chrono::milliseconds TUNNEL_HANDSHAKE_LIMIT{PROXY_TEST_TIMEOUT_MS};

// Opens the new tunnel's listener on 127.0.0.1 and starts its task on the tunnel runtime. A
// failure that escapes one of its tasks goes to standard error and to diagnostics. Aborting the
// tunnel also ends the handshakes of its connections still under way.
Result<TunnelHandle> start_tunnel(const ProxyConfig& proxy, const std::string& target_host, std::uint16_t target_port,
                                  TunnelReport diagnostics = {},
                                  std::chrono::milliseconds handshake_limit = TUNNEL_HANDSHAKE_LIMIT);

}  // namespace orvanto::proxy_tunnel
