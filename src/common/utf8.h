#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvanto {

// UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing above U+10FFFF. A caller
// that must refuse other bytes checks with is_valid_utf8; one that must go on with them decodes
// with decode_utf8_lossy.

struct Utf8Char {
    char32_t code_point;  // only meaningful when valid
    std::size_t length;   // bytes taken; for an invalid sequence its maximal subpart, at least 1
    bool valid;
};

// The character that starts at bytes[at] (at < bytes.size()).
Utf8Char decode_utf8_char(std::string_view bytes, std::size_t at);

bool is_valid_utf8(std::string_view bytes);

// Each maximal subpart of an invalid sequence becomes one U+FFFD (the Unicode Standard's
// recommended practice, 3.9, which the WHATWG Encoding Standard follows).
std::string decode_utf8_lossy(std::string_view bytes);

// How much of an outside value an error text repeats: a 10 MB value would make a 10 MB text.
inline constexpr std::size_t QUOTED_VALUE_LIMIT = 200;

// The text as it is when it has at most `limit` characters, else its first `limit` characters
// followed by "…". Bytes that are not UTF-8 count one each.
std::string shorten_for_message(std::string_view text, std::size_t limit = QUOTED_VALUE_LIMIT);

}  // namespace orvanto
