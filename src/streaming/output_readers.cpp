#include "streaming/output_readers.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "platform/process.h"
#include "streaming/store.h"

namespace orvanto::streaming {

namespace {

constexpr std::size_t READ_BUFFER_SIZE = 8192;

// One buffered read per line; the caller's line buffer is reused between lines.
class LineReader {
public:
    explicit LineReader(platform::UniqueFd fd) : m_fd(std::move(fd)) {}

    // False at the end of the stream with nothing read, or on a failed read.
    bool read_line(std::string& line) {
        line.clear();
        for (;;) {
            if (m_begin == m_end) {
                if (m_at_end) return !line.empty();
                auto count = platform::read_some(m_fd, m_buffer, sizeof m_buffer);
                if (!count) return false;
                if (*count == 0) {
                    m_at_end = true;
                    return !line.empty();
                }
                m_begin = 0;
                m_end = *count;
            }
            const char* start = m_buffer + m_begin;
            const void* newline = std::memchr(start, '\n', m_end - m_begin);
            if (newline != nullptr) {
                std::size_t length = static_cast<const char*>(newline) - start + 1;
                line.append(start, length);
                m_begin += length;
                return true;
            }
            line.append(start, m_end - m_begin);
            m_begin = m_end;
        }
    }

private:
    platform::UniqueFd m_fd;
    char m_buffer[READ_BUFFER_SIZE];
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_at_end = false;
};

struct Decoded {
    char32_t code_point;  // only meaningful when valid
    std::size_t length;   // bytes taken; for an invalid sequence its maximal valid prefix, at least 1
    bool valid;
};

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
Decoded decode_one(std::string_view bytes, std::size_t at) {
    auto byte = [&](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t needed;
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

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view word) {
    return text.size() == word.size() && std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? a + ('a' - 'A') : a) == b;
           });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        Decoded decoded = decode_one(bytes, at);
        if (!decoded.valid) return false;
        at += decoded.length;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        Decoded decoded = decode_one(bytes, at);
        if (decoded.valid) {
            text.append(bytes.substr(at, decoded.length));
        } else {
            text.append("\xEF\xBF\xBD");
        }
        at += decoded.length;
    }
    return text;
}

std::string_view trim_end_unicode_whitespace(std::string_view text) {
    std::size_t keep = 0;
    for (std::size_t at = 0; at < text.size();) {
        Decoded decoded = decode_one(text, at);
        at += decoded.length;
        if (!decoded.valid || !is_unicode_whitespace(decoded.code_point)) keep = at;
    }
    return text.substr(0, keep);
}

std::optional<float> parse_decimal_float(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
        return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    if (equals_ignoring_ascii_case(body, "nan")) return std::numeric_limits<float>::quiet_NaN();

    std::size_t at = 0;
    std::size_t integer_digits = 0, fraction_digits = 0;
    while (at < body.size() && is_digit(body[at])) ++at, ++integer_digits;
    if (at < body.size() && body[at] == '.') {
        ++at;
        while (at < body.size() && is_digit(body[at])) ++at, ++fraction_digits;
    }
    if (integer_digits + fraction_digits == 0) return std::nullopt;
    long long exponent = 0;
    if (at < body.size() && (body[at] == 'e' || body[at] == 'E')) {
        ++at;
        bool negative_exponent = false;
        if (at < body.size() && (body[at] == '+' || body[at] == '-')) negative_exponent = body[at++] == '-';
        std::size_t exponent_digits = 0;
        while (at < body.size() && is_digit(body[at])) {
            exponent = std::min<long long>(exponent * 10 + (body[at] - '0'), 1'000'000'000);
            ++at, ++exponent_digits;
        }
        if (exponent_digits == 0) return std::nullopt;
        if (negative_exponent) exponent = -exponent;
    }
    if (at != body.size()) return std::nullopt;

    float value = 0;
    auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Too large gives infinity and too small gives zero, as correct rounding would.
        std::string_view digits = body.substr(0, integer_digits + fraction_digits + (fraction_digits ? 1 : 0));
        long long leading = static_cast<long long>(integer_digits) - 1;
        for (char c : digits) {
            if (c == '.') continue;
            if (c != '0') break;
            --leading;
        }
        value = leading + exponent > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
    } else if (error != std::errc() || end != body.data() + body.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<std::uint64_t> parse_unsigned_integer(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string take_numeric_prefix(const std::string& text) {
    std::size_t length = 0;
    while (length < text.size() && (is_digit(text[length]) || text[length] == '.')) ++length;
    return text.substr(0, length);
}

void read_ffmpeg_progress(platform::UniqueFd stdout_pipe, std::shared_ptr<Guarded<SessionMap>> sessions, std::string id,
                          TrafficSource traffic) {
    SessionStats current;
    DestinationRate measured_rate;
    bool block_has_bitrate = false;
    LineReader reader(std::move(stdout_pipe));
    std::string line;
    while (reader.read_line(line)) {
        if (!is_valid_utf8(line)) break;
        std::string_view text = trim_end_unicode_whitespace(line);
        auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = text.substr(0, equals);
        std::string_view value = text.substr(equals + 1);
        if (key == "fps") {
            if (auto fps = parse_decimal_float(value)) current.fps = *fps;
        } else if (key == "frame") {
            if (auto frames = parse_unsigned_integer(value)) current.frames = *frames;
        } else if (key == "drop_frames") {
            if (auto dropped = parse_unsigned_integer(value)) current.dropped = *dropped;
        } else if (key == "out_time_us") {
            if (auto micros = parse_unsigned_integer(value)) current.time_s = static_cast<float>(*micros) / 1000000.0f;
        } else if (key == "bitrate") {
            if (auto rate = parse_decimal_float(take_numeric_prefix(std::string(value)))) {
                current.bitrate_kbps = *rate;
                block_has_bitrate = true;
            }
        } else if (key == "speed") {
            if (auto speed = parse_decimal_float(take_numeric_prefix(std::string(value)))) current.speed = *speed;
        } else if (key == "progress") {
            if (!block_has_bitrate && traffic) {
                if (auto reading = traffic()) {
                    if (auto rate = measured_rate.add(*reading)) current.bitrate_kbps = *rate;
                }
            }
            block_has_bitrate = false;
            sessions->with([&](SessionMap& map) {
                auto found = map.find(id);
                if (found != map.end()) found->second.stats = current;
            });
            if (value == "end") break;
        }
    }
}

void read_ffmpeg_stderr(platform::UniqueFd stderr_pipe, std::shared_ptr<Guarded<LogMap>> logs, std::string id,
                        LogMask mask) {
    LineReader reader(std::move(stderr_pipe));
    std::string line;
    while (reader.read_line(line)) {
        if (!is_valid_utf8(line)) break;
        std::string_view text = trim_end_unicode_whitespace(line);
        if (text.empty()) continue;
        append_log(*logs, id, mask.apply(std::string(text)));
    }
}

}  // namespace orvanto::streaming
