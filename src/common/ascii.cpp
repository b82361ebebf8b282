#include "common/ascii.h"

namespace orvanto {

std::string ascii_lower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) c = ascii_lower(c);
    return lowered;
}

std::string hex_encode(std::span<const std::byte> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::byte b : bytes) {
        const auto value = std::to_integer<unsigned>(b);
        text += DIGITS[value >> 4];
        text += DIGITS[value & 0x0F];
    }
    return text;
}

}  // namespace orvanto
