#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "common/result.h"
#include "proxy_tunnel/proxy_config.h"

namespace orvanto::proxy_tunnel {

// How far a handshake has got: one that runs out of time is told by where it stopped.
enum class HandshakeStage { reaching_proxy, awaiting_answer };

// Connects to the proxy and asks it for target_host:target_port (HTTP CONNECT or SOCKS5 by kind).
// On success the next byte read from the stream comes from the target. No time limit of its own;
// cancelling the awaiting coroutine abandons the attempt at once, lookups included. The stage, when
// given, is kept up to date on the coroutine's own thread and must outlive it.
asio::awaitable<Result<asio::ip::tcp::socket>> open_proxy_stream(ProxyConfig proxy, std::string target_host,
                                                                 std::uint16_t target_port,
                                                                 HandshakeStage* stage = nullptr);

// What follows "timed out after <n>ms" for a handshake that stopped at the stage: whether the
// proxy could not be reached, or took the connection and gave no answer of the kind it was set
// to speak, which is what a proxy of the other type does.
std::string handshake_stall_reason(const ProxyConfig& proxy, HandshakeStage stage);

}  // namespace orvanto::proxy_tunnel
