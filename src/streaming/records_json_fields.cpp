// The messages of the field readers, and the path text the writers share.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include "common/utf8.h"
#include "platform/app_paths.h"
#include "streaming/records_json_fields.h"

namespace orvanto::streaming::records_json_detail {

// Readers throw ReadFailure from any depth, and catch_read turns it into the error result, so no
// reader has to pass a failure back by hand.
[[noreturn]] void fail(std::string message) { throw ReadFailure{std::move(message)}; }

// The shortest digits that read back as the number, written out without an exponent: 1e23
// shows as "100000000000000000000000.0", not as the exact binary value 99999999999999991611392.
std::string format_found_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::array<char, 64> buffer{};
    // With no precision given, to_chars yields the shortest digits that read back exactly, e.g.
    // 2.5 as "2.5e+00" and 1e23 as "1e+23".
    auto [end, error] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    if (error != std::errc()) return "?";
    std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    std::string out;
    if (text.starts_with('-')) {
        out += '-';
        text.remove_prefix(1);
    }
    std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c != '.') digits += c;
    }
    std::string_view exponent_text = text.substr(e + 1);
    bool negative_exponent = exponent_text.starts_with('-');
    if (exponent_text.starts_with('-') || exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
    long exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    // The decimal point stands after this many of the digits.
    long point = (negative_exponent ? -exponent : exponent) + 1;
    long count = static_cast<long>(digits.size());
    // Worked cases: 2.5 has digits "25" and point 1, giving "2.5"; 0.001 ("1e-03") has point -2,
    // giving "0.001"; 1e23 has point 24, so 23 zeros and ".0" follow the "1".
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= count) {
        out += digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string quote_found_text(std::string_view text) {
    std::string out = "\"";
    // Shortens the text first, then escapes quotes, backslashes and the common control characters
    // the way source text would.
    for (char c : shorten_for_message(text)) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                char code[16];
                std::snprintf(code, sizeof code, "\\u{%x}", byte);
                out += code;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

[[noreturn]] void missing_field(std::string_view key) { fail("missing field `" + std::string(key) + "`"); }

[[noreturn]] void invalid_length(std::size_t length, std::string_view expected) {
    fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

void mark_seen(bool& seen, const std::string& key) {
    // A flag that is already set means the key came twice; the message shows the key shortened, as
    // in "duplicate field `name`".
    if (seen) fail("duplicate field `" + shorten_for_message(key) + "`");
    seen = true;
}

std::string path_text(const std::filesystem::path& path) {
    std::string text = platform::path_to_utf8(path);
    // Throws WriteFailure, not ReadFailure, so the writers' catch_write turns it into the error
    // result of the write.
    if (!is_valid_utf8(text)) throw WriteFailure{"path contains invalid UTF-8 characters"};
    return text;
}

}  // namespace orvanto::streaming::records_json_detail
