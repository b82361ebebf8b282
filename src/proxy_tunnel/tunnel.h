#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "proxy_tunnel/tunnel_handle.h"
#include "streaming/records.h"

namespace orvanto::proxy_tunnel {

using streaming::ProxyConfig;

// Blocks until the new tunnel's listener on 127.0.0.1 has reported its port or its failure.
Result<TunnelHandle> start_tunnel(const ProxyConfig& proxy, const std::string& target_host, std::uint16_t target_port);

std::string encode_base64(std::string_view bytes);

}  // namespace orvanto::proxy_tunnel
