#include "proxy_tunnel/http_connect.h"

#include "proxy_tunnel/tunnel.h"

namespace orvanto::proxy_tunnel {

std::string encode_base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                              (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += alphabet[group & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t group = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2) group |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += rest == 2 ? alphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

namespace http_connect {

bool is_request_safe_host(std::string_view host) {
    for (unsigned char c : host) {
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::string build_connect_request(const streaming::ProxyConfig& proxy, std::string_view target_host,
                                  std::uint16_t target_port) {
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

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto c = std::uint8_t(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;  // overlong
            if (c == 0xED) high = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;  // overlong
            if (c == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (i + length > bytes.size()) return false;
        auto second = std::uint8_t(bytes[i + 1]);
        if (second < low || second > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            auto next = std::uint8_t(bytes[i + k]);
            if (next < 0x80 || next > 0xBF) return false;
        }
        i += length;
    }
    return true;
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

}  // namespace http_connect
}  // namespace orvanto::proxy_tunnel
