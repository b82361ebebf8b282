#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "proxy_tunnel/proxy_config.h"

namespace orvanto::proxy_tunnel {

inline constexpr std::uint64_t PROXY_TEST_TIMEOUT_MS = 8000;

// Elapsed milliseconds of the proxy handshake, or an error text. Blocks the calling thread.
// (The elapsed time is an unsigned 128-bit figure in the command answer; 64 bits hold any real value.)
Result<std::uint64_t> run_proxy_test(const ProxyConfig& proxy, const std::string& target_host,
                                     std::uint16_t target_port, std::uint64_t limit_ms);
Result<std::uint64_t> run_proxy_test_blocking(const ProxyConfig& proxy, const std::string& target_host,
                                              std::uint16_t target_port);

}  // namespace orvanto::proxy_tunnel
