#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvanto {

// Standard Base64 of RFC 4648 (the alphabet with "+" and "/"), padded with "=", no line breaks.
std::string encode_base64(std::string_view bytes);

// Only the form encode_base64 writes: a multiple of four characters, padding only at the end,
// nothing outside the alphabet (no white space, no line breaks).
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace orvanto
