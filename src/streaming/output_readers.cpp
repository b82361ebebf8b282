#include "streaming/output_readers.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "common/utf8.h"
#include "common/white_space.h"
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

bool equals_ignoring_ascii_case(std::string_view text, std::string_view word) {
    return text.size() == word.size() && std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? a + ('a' - 'A') : a) == b;
           });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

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
        if (!is_valid_utf8(line)) line = decode_utf8_lossy(line);
        std::string_view text = trim_white_space(line, TrimEnds::end);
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
        // NB: paths reach ffmpeg as their own bytes, so it prints names that are not UTF-8.
        if (!is_valid_utf8(line)) line = decode_utf8_lossy(line);
        std::string_view text = trim_white_space(line, TrimEnds::end);
        if (text.empty()) continue;
        append_log(*logs, id, mask.apply(std::string(text)));
    }
}

}  // namespace orvanto::streaming
