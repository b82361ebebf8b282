/*
 * Builds the SOCKS5 client's outgoing messages from the proxy settings and checks each fixed-size
 * reply, leaving all socket reads and writes to the caller. make_plan runs first and yields the
 * greeting, the optional user name and password request and the CONNECT request.
 * check_method_choice, check_auth_reply and check_connect_reply then judge the proxy's replies in
 * that order.
 */
#include "proxy_tunnel/socks5.h"

#include <asio/ip/address.hpp>

namespace orvanto::proxy_tunnel::socks5 {
namespace {

constexpr std::uint8_t AUTH_VERSION = 1;
constexpr std::uint8_t METHOD_NONE = 0;
constexpr std::uint8_t METHOD_PASSWORD = 2;
constexpr std::uint8_t METHOD_REFUSED = 255;
constexpr std::uint8_t COMMAND_CONNECT = 1;
constexpr std::uint8_t ATYP_IPV4 = 1;
constexpr std::uint8_t ATYP_DOMAIN = 3;
constexpr std::uint8_t ATYP_IPV6 = 4;

// The port goes out in network byte order, high byte first: 443 gives 0x01 then 0xBB.
void append_port(std::string& out, std::uint16_t port) {
    out += char(port >> 8);
    out += char(port & 0xFF);
}

}  // namespace

Result<Plan> make_plan(const ProxyConfig& proxy, std::string_view target_host, std::uint16_t target_port) {
    Plan plan;
    plan.authenticate = proxy.username.has_value() && proxy.password.has_value();
    // Both values must be present to authenticate; with only one set, the greeting offers no
    // authentication.
    if (plan.authenticate) {
        const std::string& user = *proxy.username;
        const std::string& pass = *proxy.password;
        // Each length is sent in one byte, hence the range of 1 to 255.
        if (user.empty() || user.size() > 255)
            return make_error("Invalid auth values: username length should between 1 to 255");
        if (pass.empty() || pass.size() > 255)
            return make_error("Invalid auth values: password length should between 1 to 255");
        // Offers both no authentication and password so the proxy may pick either; the byte after
        // the version is the count of methods.
        plan.greeting = {char(VERSION), 2, char(METHOD_NONE), char(METHOD_PASSWORD)};
        // Layout: version 1, user length, user, password length, password.
        plan.auth_request = {char(AUTH_VERSION), char(user.size())};
        plan.auth_request += user;
        plan.auth_request += char(pass.size());
        plan.auth_request += pass;
    } else {
        plan.greeting = {char(VERSION), 1, char(METHOD_NONE)};
    }

    std::string& request = plan.connect_request;
    // Version, command and a reserved zero byte; the address type, address and port follow.
    request = {char(VERSION), char(COMMAND_CONNECT), 0};
    // An IPv6 literal comes from the destination address in its bracketed form.
    std::string_view literal = target_host;
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    std::error_code ec;
    auto address = asio::ip::make_address(std::string(literal), ec);
    // An IPv4 address in brackets is not treated as a literal, so it goes out as a domain name,
    // brackets included.
    if (!ec && address.is_v4() && literal != target_host) ec = asio::error::invalid_argument;
    if (!ec && address.is_v4()) {
        request += char(ATYP_IPV4);
        auto bytes = address.to_v4().to_bytes();
        request.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else if (!ec && address.is_v6() && address.to_v6().scope_id() == 0) {
        request += char(ATYP_IPV6);
        auto bytes = address.to_v6().to_bytes();
        request.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
        // The domain's length must also fit in one byte.
        if (target_host.size() > 255) return make_error("Target address is invalid: overlong domain");
        request += char(ATYP_DOMAIN);
        request += char(target_host.size());
        request += target_host;
    }
    append_port(request, target_port);
    return plan;
}

Result<Method> check_method_choice(const std::array<std::uint8_t, 2>& reply, bool auth_offered) {
    if (reply[0] != VERSION) return make_error("Invalid response version");
    // 255 means the proxy refused every offered method. Password is accepted only if the greeting
    // offered it.
    switch (reply[1]) {
    case METHOD_NONE: return Method::no_auth;
    case METHOD_REFUSED: return make_error("No acceptable auth methods");
    case METHOD_PASSWORD:
        if (!auth_offered) return make_error("Authorization required");
        return Method::password;
    default: return make_error("Unknown auth method");
    }
}

Result<void> check_auth_reply(const std::array<std::uint8_t, 2>& reply) {
    if (reply[0] != AUTH_VERSION) return make_error("Invalid response version");
    // Any nonzero status is a rejection, and its code is shown in the text.
    if (reply[1] != 0) return make_error("Password auth failure, code: " + std::to_string(reply[1]));
    return success();
}

Result<BoundAddress> check_connect_reply(const std::array<std::uint8_t, 4>& head) {
    static constexpr const char* reply_texts[] = {
        "General SOCKS server failure", "Connection not allowed by ruleset",
        "Network unreachable",          "Host unreachable",
        "Connection refused",           "TTL expired",
        "Command not supported",        "Address type not supported",
    };
    if (head[0] != VERSION) return make_error("Invalid response version");
    if (head[1] != 0) {
        // Reply codes 1 to 8 index the table from zero, so code 5 gives "Connection refused".
        if (head[1] <= 8) return make_error(reply_texts[head[1] - 1]);
        return make_error("Unknown auth method");
    }
    if (head[2] != 0) return make_error("Invalid reserved byte");
    switch (head[3]) {
    // These sizes include the two port bytes. A domain's size is known only after its length byte
    // is read.
    case ATYP_IPV4: return BoundAddress{4 + 2, false};
    case ATYP_IPV6: return BoundAddress{16 + 2, false};
    case ATYP_DOMAIN: return BoundAddress{0, true};
    default: return make_error("Unknown address type");
    }
}

}  // namespace orvanto::proxy_tunnel::socks5
