#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/result.h"
#include "proxy_tunnel/tunnel_handle.h"
#include "streaming/records.h"

namespace orvanto::proxy_tunnel {

using streaming::ProxyConfig;

// Gets each "proxy tunnel: " line the tunnel writes to standard error (without the line end), so
// that its owner can show it too. Called on a worker of the tunnel runtime: it must not block.
using TunnelReport = std::function<void(const std::string& line)>;

// Blocks until the new tunnel's listener on 127.0.0.1 has reported its port or its failure.
Result<TunnelHandle> start_tunnel(const ProxyConfig& proxy, const std::string& target_host, std::uint16_t target_port,
                                  TunnelReport diagnostics = {});

}  // namespace orvanto::proxy_tunnel
