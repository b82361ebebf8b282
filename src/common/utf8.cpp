#include "common/utf8.h"

namespace orvanto {

Utf8Char decode_utf8_char(std::string_view bytes, std::size_t at) {
    auto byte = [&](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t needed;
    // The range the second byte may take; it is narrower than 80..BF where the lead alone would
    // allow an overlong form, a surrogate or a value above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    char32_t value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {0, 1, false};
    }
    std::size_t length = 1;
    for (std::size_t index = 0; index < needed; ++index) {
        if (at + length >= bytes.size()) return {0, length, false};
        unsigned char next = byte(at + length);
        if (next < low || next > high) return {0, length, false};
        value = (value << 6) | (next & 0x3F);
        low = 0x80;
        high = 0xBF;
        ++length;
    }
    return {value, length, true};
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        // ASCII runs are the common case of every caller.
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            ++at;
            continue;
        }
        Utf8Char decoded = decode_utf8_char(bytes, at);
        if (!decoded.valid) return false;
        at += decoded.length;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        Utf8Char decoded = decode_utf8_char(bytes, at);
        if (decoded.valid) {
            text.append(bytes.substr(at, decoded.length));
        } else {
            text.append("\xEF\xBF\xBD");
        }
        at += decoded.length;
    }
    return text;
}

std::string shorten_for_message(std::string_view text, std::size_t limit) {
    std::size_t at = 0;
    for (std::size_t count = 0; at < text.size(); ++count) {
        if (count == limit) return std::string(text.substr(0, at)) + "\u2026";
        at += decode_utf8_char(text, at).length;
    }
    return std::string(text);
}

}  // namespace orvanto
