// A SOCKS5 server's replies: method choice, authentication status and CONNECT reply head.
#include <array>
#include <cstdint>
#include <cstring>

#include "proxy_tunnel/socks5.h"

using namespace orvanto::proxy_tunnel::socks5;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) return 0;
    std::array<std::uint8_t, 2> method{data[0], data[1]};
    std::array<std::uint8_t, 2> auth{data[2], data[3]};
    std::array<std::uint8_t, 4> head{data[4], data[5], data[6], data[7]};
    bool offered = data[8] & 1;
    (void)check_method_choice(method, offered);
    (void)check_auth_reply(auth);
    auto bound = check_connect_reply(head);
    if (bound && !bound->length_prefixed && bound->fixed_size > 18) __builtin_trap();
    return 0;
}
