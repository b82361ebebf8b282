#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace orvanto {

// ASCII letters only: bytes outside A-Z, UTF-8 ones included, stay as they are, whatever the locale.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);

// Two lower-case hex digits a byte, in order.
std::string hex_encode(std::span<const std::byte> bytes);

}  // namespace orvanto
