#include "proxy_tunnel/http_connect.h"

#include "common/base64.h"
#include "common/utf8.h"

namespace orvanto::proxy_tunnel::http_connect {

bool is_request_safe_host(std::string_view host) {
    for (unsigned char c : host) {
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::string build_connect_request(const ProxyConfig& proxy, std::string_view target_host, std::uint16_t target_port) {
    std::string authority = std::string(target_host) + ":" + std::to_string(target_port);
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\n";
    request += "Host: " + authority + "\r\n";
    if (proxy.username && proxy.password) {
        request += "Proxy-Authorization: Basic " + encode_base64(*proxy.username + ":" + *proxy.password) + "\r\n";
    }
    request += "\r\n";
    return request;
}

HeadState ResponseHead::append(std::string_view bytes) {
    m_buffer.append(bytes);
    if (m_buffer.size() >= 4 && m_buffer.find("\r\n\r\n") != std::string::npos) return HeadState::complete;
    if (m_buffer.size() > PROXY_RESPONSE_LIMIT) return HeadState::too_large;
    return HeadState::incomplete;
}

Result<void> check_connect_response(std::string_view head) {
    std::string_view text = is_valid_utf8(head) ? head : std::string_view{};
    std::string_view status_line = text.substr(0, text.find('\n'));
    if (status_line.size() < text.size() && !status_line.empty() && status_line.back() == '\r') {
        status_line.remove_suffix(1);
    }
    if (status_line.size() >= 12) {
        std::string_view start = status_line.substr(0, 12);
        if (start == "HTTP/1.1 200" || start == "HTTP/1.0 200") return success();
    }
    return make_error("proxy CONNECT failed: " + std::string(status_line));
}

}  // namespace orvanto::proxy_tunnel::http_connect
