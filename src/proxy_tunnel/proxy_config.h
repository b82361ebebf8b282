#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvanto::proxy_tunnel {

// A proxy that a destination is reached through, as the sessions file and the page give it.
struct ProxyConfig {
    std::string kind = "http";
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
    // The stored protected password when this user account cannot unprotect it (a sessions
    // file from another account). `password` is then none; the next save writes this back
    // unchanged so that nothing is lost.
    std::optional<std::string> unreadable_password;
    // `password` was read in clear from the sessions file (an old or hand-made one). While no
    // protection key can be had it is written back in clear, so that it is not lost.
    bool password_stored_plain = false;

    bool operator==(const ProxyConfig&) const = default;
};

}  // namespace orvanto::proxy_tunnel
