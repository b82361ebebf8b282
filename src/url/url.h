#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace orvanto::url {

// An absolute URL as the WHATWG URL Standard's basic parser leaves it (no base URL).
struct Url {
    std::string scheme;  // always lower case
    std::string username;
    std::string password;
    // Serialized host: a domain, dotted IPv4, bracketed IPv6, an opaque host, or the empty host.
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;  // explicit port; null when absent or the scheme's default
    std::vector<std::string> path_segments;
    std::optional<std::string> opaque_path;  // set for URLs such as "mailto:x"
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The path as the standard serializes it: the opaque path, or "/" before every segment.
    std::string path() const;
    std::string href() const;
};

bool is_special_scheme(std::string_view scheme);

// Fails with the texts "relative URL without a base", "empty host", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "invalid international domain name" and "URLs more than 4 GB are not supported".
Result<Url> parse(std::string_view input);

}  // namespace orvanto::url
