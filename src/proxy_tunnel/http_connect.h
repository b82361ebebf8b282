#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "proxy_tunnel/proxy_config.h"

namespace orvanto::proxy_tunnel::http_connect {

inline constexpr std::size_t PROXY_RESPONSE_LIMIT = 8192;
inline constexpr std::size_t READ_CHUNK = 256;

// The whole CONNECT request; Basic credentials only when user name and password are both set.
std::string build_connect_request(const ProxyConfig& proxy, std::string_view target_host, std::uint16_t target_port);

// A target host fit for the request line: no control characters and no spaces, which would
// let the text end the line early and add headers of its own.
bool is_request_safe_host(std::string_view host);
inline constexpr const char* UNSAFE_TARGET_HOST_TEXT =
    "proxy CONNECT refused: target host contains control characters or spaces";

enum class HeadState { incomplete, complete, too_large };

// Collects the proxy's response head from reads of any size.
class ResponseHead {
public:
    ResponseHead() { m_buffer.reserve(1024); }
    HeadState append(std::string_view bytes);
    const std::string& bytes() const { return m_buffer; }

private:
    std::string m_buffer;
};

// Accepts the head whose status line starts with "HTTP/1.x 200"; else "proxy CONNECT failed: " + status line.
Result<void> check_connect_response(std::string_view head);

}  // namespace orvanto::proxy_tunnel::http_connect
