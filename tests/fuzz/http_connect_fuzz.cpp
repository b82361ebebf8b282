// A proxy's answer to CONNECT, fed in reads of varying size as a socket would deliver it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy_tunnel/http_connect.h"

using namespace orvanto::proxy_tunnel::http_connect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the read size, the rest is the stream.
    std::size_t chunk = 1 + data[0] % READ_CHUNK;
    std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    ResponseHead head;
    HeadState state = HeadState::incomplete;
    for (std::size_t at = 0; at < stream.size() && state == HeadState::incomplete; at += chunk) {
        state = head.append(stream.substr(at, chunk));
    }
    if (head.bytes().size() > PROXY_RESPONSE_LIMIT + READ_CHUNK) std::abort();
    if (state == HeadState::complete) (void)check_connect_response(head.bytes());
    return 0;
}
