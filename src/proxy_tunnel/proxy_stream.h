#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "common/result.h"
#include "streaming/records.h"

namespace orvanto::proxy_tunnel {

// Connects to the proxy and asks it for target_host:target_port (HTTP CONNECT or SOCKS5 by kind).
// On success the next byte read from the stream comes from the target. No time limit of its own;
// cancelling the awaiting coroutine abandons the attempt at once, lookups included.
asio::awaitable<Result<asio::ip::tcp::socket>> open_proxy_stream(streaming::ProxyConfig proxy, std::string target_host,
                                                                 std::uint16_t target_port);

}  // namespace orvanto::proxy_tunnel
