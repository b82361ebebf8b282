#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "proxy_tunnel/proxy_config.h"

// The client side of a SOCKS5 CONNECT (RFC 1928) with user name and password authentication
// (RFC 1929), as messages and reply checks without a socket. Error texts are the client's own;
// the caller puts its prefix in front.
namespace orvanto::proxy_tunnel::socks5 {

struct Plan {
    bool authenticate = false;
    std::string greeting;
    std::string auth_request;  // empty unless authenticate
    std::string connect_request;
};

// Checks credentials and target before anything is sent.
Result<Plan> make_plan(const ProxyConfig& proxy, std::string_view target_host, std::uint16_t target_port);

enum class Method { no_auth, password };

inline constexpr std::uint8_t VERSION = 5;

Result<Method> check_method_choice(const std::array<std::uint8_t, 2>& reply, bool auth_offered);
Result<void> check_auth_reply(const std::array<std::uint8_t, 2>& reply);

// What follows the first four bytes of a CONNECT reply: the bound address and port, to be read and dropped.
struct BoundAddress {
    std::size_t fixed_size = 0;    // bytes to read when the size is known from the address type
    bool length_prefixed = false;  // a domain name: one length byte, then that many bytes and the port
};

Result<BoundAddress> check_connect_reply(const std::array<std::uint8_t, 4>& head);

}  // namespace orvanto::proxy_tunnel::socks5
