#pragma once

// The page server's checks of one request, apart from any socket.

#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace orvanto::platform {

// Equal texts, in a time that depends on the expected secret's length only.
bool secrets_equal(std::string_view expected, std::string_view given);

// A secret a caller hands in: long enough, and safe in an address's fragment unescaped.
Result<void> check_secret_form(std::string_view secret);

// Host names this server: 127.0.0.1:<port> or localhost:<port>. Anything else is a name that
// another site has pointed at loopback.
bool is_own_host(std::string_view host, std::uint16_t port);

// Origin is this server's own: http://127.0.0.1:<port> or http://localhost:<port>.
bool is_own_origin(std::string_view origin, std::uint16_t port);

// application/json, with parameters or none.
bool is_json_type(std::string_view content_type);

// Whether an Accept-Encoding value allows the coding ("br", "gzip") with a weight above zero.
bool accepts_encoding(std::string_view accept_encoding, std::string_view coding);

}  // namespace orvanto::platform
