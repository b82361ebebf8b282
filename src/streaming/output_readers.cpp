/*
 * Reads the two output pipes of one ffmpeg run until each ends: stdout carries key=value progress
 * lines, grouped into blocks closed by a progress= line, and stderr carries the lines stored as
 * the session's log. Each closed progress block is copied into the session's stats under the
 * session map's lock, can move the status from Starting to streaming, and restarts a stall clock
 * when output advances; a stall ends the process through the shared process map. Stderr lines are
 * masked and logged, and tee failures found in them are logged and recorded per destination. Every
 * write to a session first checks, through is_current_run, that it still belongs to the run these
 * readers were started for.
 */
#include "streaming/output_readers.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>

#include "common/ascii.h"
#include "common/utf8.h"
#include "common/white_space.h"
#include "platform/process.h"
#include "streaming/store.h"
#include "streaming/supervision.h"

namespace orvanto::streaming {

namespace {

// Bytes asked for per read; a longer line is assembled across several reads.
constexpr std::size_t READ_BUFFER_SIZE = 8192;

using Clock = std::chrono::steady_clock;

// After timed_out the partial line stays in the caller's buffer, and the next call appends to it.
enum class LineRead { line, end, timed_out };

// One buffered read per line; the caller's line buffer is reused between lines. With a deadline,
// a line that is not complete by then is kept, and the next call goes on with it.
class LineReader {
public:
    // The reader owns the descriptor for its whole life.
    explicit LineReader(platform::UniqueFd fd) : m_fd(std::move(fd)) {}

    // `end` at the end of the stream with nothing read, or on a failed read.
    LineRead read_line(std::string& line, std::optional<Clock::time_point> deadline = std::nullopt) {
        // Only a call that follows a timeout keeps what is already in line; any other call starts
        // from an empty line.
        if (!m_resume) line.clear();
        m_resume = false;
        for (;;) {
            if (m_begin == m_end) {
                // Once end of stream was seen, a last line without a newline is returned once; the
                // next call clears it and gets end.
                if (m_at_end) return line.empty() ? LineRead::end : LineRead::line;
                std::size_t count = 0;
                if (deadline) {
                    // Rounded up to whole milliseconds and clamped at zero, so a deadline already
                    // passed is never given as a negative wait.
                    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                    auto got = platform::read_some_within(m_fd, m_buffer, sizeof m_buffer,
                                                          std::max(left, std::chrono::milliseconds(0)));
                    if (!got) return LineRead::end;
                    // The outer result is the read's success; an empty inner value means nothing
                    // arrived before the deadline.
                    if (!got->has_value()) {
                        m_resume = true;
                        return LineRead::timed_out;
                    }
                    count = **got;
                } else {
                    auto got = platform::read_some(m_fd, m_buffer, sizeof m_buffer);
                    if (!got) return LineRead::end;
                    count = *got;
                }
                // Zero bytes is the end of the stream; text gathered without a newline is still
                // handed out as a line.
                if (count == 0) {
                    m_at_end = true;
                    return line.empty() ? LineRead::end : LineRead::line;
                }
                m_begin = 0;
                m_end = count;
            }
            const char* start = m_buffer + m_begin;
            const void* newline = std::memchr(start, '\n', m_end - m_begin);
            if (newline != nullptr) {
                // The line keeps its newline; for a buffer holding "a=1\nb=2", this call returns
                // "a=1\n" and the next one starts from "b=2".
                std::size_t length = static_cast<const char*>(newline) - start + 1;
                line.append(start, length);
                m_begin += length;
                return LineRead::line;
            }
            // No newline in the buffered bytes: take them all and read again.
            line.append(start, m_end - m_begin);
            m_begin = m_end;
        }
    }

private:
    platform::UniqueFd m_fd;
    char m_buffer[READ_BUFFER_SIZE];
    // m_begin and m_end bound the bytes read but not yet handed out.
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_at_end = false;
    // Set only by a timed-out call, so the next call keeps the partial line.
    bool m_resume = false;
};

// 30000 ms gives "30 s", 1500 ms gives "1500 ms".
std::string duration_text(std::chrono::milliseconds length) {
    if (length.count() % 1000 == 0) return std::to_string(length.count() / 1000) + " s";
    return std::to_string(length.count()) + " ms";
}

// A negative process id in the watch matches any run; otherwise a reader left over from an earlier
// run changes nothing.
bool is_current_run(const StreamSession& session, const RunWatch& watch) {
    return watch.process_id < 0 || session.run_process_id == watch.process_id;
}

// Tells the stall and ends the run's ffmpeg, if it is still the registered child of the session.
void end_stalled_run(const std::string& id, const RunWatch& watch) {
    const std::string stall = "no output for " + duration_text(watch.stall_limit);
    // Told before the end, so that the supervision pass that sees the end finds it.
    auto restartable = watch.sessions->with([&](SessionMap& map) -> std::optional<bool> {
        auto found = map.find(id);
        if (found == map.end() || !is_current_run(found->second, watch)) return std::nullopt;
        found->second.run_trouble = stall;
        const StreamSession& session = found->second;
        // False still ends ffmpeg below; it only picks the log's wording. Nothing is ended when
        // the session or this run is gone.
        return session.auto_reconnect && !session.stop_requested && session.reconnect_attempts < MAX_RECONNECT_ATTEMPTS;
    });
    if (!restartable) return;
    bool ended = watch.processes->with([&](ProcessMap& processes) {
        auto found = processes.find(id);
        // Only the registered child that still has this run's pid is ended, so a newer run is
        // never terminated.
        if (found == processes.end() || found->second.pid() != watch.process_id) return false;
        (void)found->second.terminate_and_wait();
        return true;
    });
    // Logged only when this call did end the process.
    if (ended) {
        append_log(*watch.logs, id,
                   stall + (*restartable ? ": ending ffmpeg so that it can be restarted" : ": ending ffmpeg"));
    }
}

// 0 gives "no destination is left", 1 "1 destination goes on", 3 "3 destinations go on".
std::string destinations_left_text(std::size_t left) {
    if (left == 0) return "no destination is left";
    if (left == 1) return "1 destination goes on";
    return std::to_string(left) + " destinations go on";
}

// word must already be lowercase; only text is lowered.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view word) {
    return text.size() == word.size() &&
           std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) { return ascii_lower(a) == b; });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Accepts an optional sign, inf, infinity or nan in any ASCII case, or digits with an optional
// point and exponent; anything else, such as "1x" or ".", gives nothing. The hand check comes
// first, and std::from_chars is given the body without its sign.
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
    // At least one digit on either side of the point: "5." and ".5" pass, "." fails.
    if (integer_digits + fraction_digits == 0) return std::nullopt;
    long long exponent = 0;
    if (at < body.size() && (body[at] == 'e' || body[at] == 'E')) {
        ++at;
        bool negative_exponent = false;
        if (at < body.size() && (body[at] == '+' || body[at] == '-')) negative_exponent = body[at++] == '-';
        std::size_t exponent_digits = 0;
        while (at < body.size() && is_digit(body[at])) {
            // Saturates at 1e9 so a long run of digits cannot overflow; that is far beyond float's
            // range anyway.
            exponent = std::min<long long>(exponent * 10 + (body[at] - '0'), 1'000'000'000);
            ++at, ++exponent_digits;
        }
        if (exponent_digits == 0) return std::nullopt;
        if (negative_exponent) exponent = -exponent;
    }
    // Trailing characters, as in "1.5x", refuse the whole text.
    if (at != body.size()) return std::nullopt;

    float value = 0;
    auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Too large gives infinity and too small gives zero, as correct rounding would.
        std::string_view digits = body.substr(0, integer_digits + fraction_digits + (fraction_digits ? 1 : 0));
        // leading becomes the power of ten of the first nonzero digit: for "0.0012" it starts at 0
        // and drops once per leading zero to -3.
        long long leading = static_cast<long long>(integer_digits) - 1;
        for (char c : digits) {
            if (c == '.') continue;
            if (c != '0') break;
            --leading;
        }
        // "0.0012e-50" gives -3 - 50 = -53, so zero; "12e40" gives 1 + 40 = 41, so infinity. Out
        // of range means the power is far from zero, so its sign decides.
        value = leading + exponent > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
    } else if (error != std::errc() || end != body.data() + body.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// An optional '+', then only digits; "-1", "" and values above 2^64 - 1 give nothing.
std::optional<std::uint64_t> parse_unsigned_integer(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Leading digits and points only: "2500.3kbits/s" gives "2500.3", "1.01x" gives "1.01", and text
// without leading digits gives "", which the parsers refuse.
std::string take_numeric_prefix(const std::string& text) {
    std::size_t length = 0;
    while (length < text.size() && (is_digit(text[length]) || text[length] == '.')) ++length;
    return text.substr(0, length);
}

void read_ffmpeg_progress(platform::UniqueFd stdout_pipe, std::string id, RunWatch watch, TrafficSource traffic) {
    SessionStats current;
    DestinationRate measured_rate;
    // Once true, a later failed traffic reading leaves the last rate in place instead of NaN.
    bool rate_known = false;  // ffmpeg gave a bitrate, or the connections could be read, in this run
    bool block_has_bitrate = false;
    // Stall watching needs a positive limit, a real process id and the process and log stores used
    // to end the run.
    const bool watch_stall = watch.stall_limit.count() > 0 && watch.process_id > 0 && watch.processes && watch.logs;
    bool stall_seen = false;
    auto last_advance = Clock::now();
    std::uint64_t frames_sent = 0;
    float time_sent = 0;
    LineReader reader(std::move(stdout_pipe));
    std::string line;
    for (;;) {
        std::optional<Clock::time_point> deadline;
        // Reads wait only until the stall limit past the last advance; after one stall has been
        // handled they block with no deadline.
        if (watch_stall && !stall_seen) deadline = last_advance + watch.stall_limit;
        LineRead got = reader.read_line(line, deadline);
        if (got == LineRead::end) break;
        if (got == LineRead::timed_out) {
            stall_seen = true;
            // Reading goes on, so progress is still stored until ffmpeg's pipe ends.
            end_stalled_run(id, watch);
            continue;
        }
        if (!is_valid_utf8(line)) line = decode_utf8_lossy(line);
        // Trimming the end drops the newline and any carriage return before the key and value are
        // split.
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
            // Microseconds to seconds: 1500000 gives 1.5.
            if (auto micros = parse_unsigned_integer(value)) current.time_s = static_cast<float>(*micros) / 1000000.0f;
        } else if (key == "bitrate") {
            if (auto rate = parse_decimal_float(take_numeric_prefix(std::string(value)))) {
                current.bitrate_kbps = *rate;
                block_has_bitrate = true;
                rate_known = true;
            }
        } else if (key == "speed") {
            if (auto speed = parse_decimal_float(take_numeric_prefix(std::string(value)))) current.speed = *speed;
        } else if (key == "progress") {
            // A block without a bitrate line takes its rate from the traffic readings instead; a
            // rate is stored only when measured_rate yields one.
            if (!block_has_bitrate && traffic) {
                if (auto reading = traffic()) {
                    if (auto rate = measured_rate.add(*reading)) current.bitrate_kbps = *rate;
                    rate_known = true;
                } else if (!rate_known) {
                    // Where the connections cannot be read (Windows never lets them be), the
                    // figure is unknown, not 0; a reading that fails later keeps the last one.
                    current.bitrate_kbps = std::numeric_limits<float>::quiet_NaN();
                }
            }
            block_has_bitrate = false;
            // Only frames or output time beyond the highest yet seen count as an advance, so
            // repeated blocks or counters that go back do not reset the stall clock.
            if (current.frames > frames_sent || current.time_s > time_sent) {
                frames_sent = std::max(frames_sent, current.frames);
                time_sent = std::max(time_sent, current.time_s);
                last_advance = Clock::now();
            } else if (watch_stall && !stall_seen && Clock::now() - last_advance >= watch.stall_limit) {
                // Blocks that come without output advancing are no sign of life either.
                stall_seen = true;
                end_stalled_run(id, watch);
            }
            const bool output_seen = current.frames > 0 || current.time_s > 0;
            bool turned_streaming = false;
            watch.sessions->with([&](SessionMap& map) {
                auto found = map.find(id);
                if (found == map.end() || !is_current_run(found->second, watch)) return;
                SessionStats& stats = found->second.stats;
                stats.fps = current.fps;
                stats.bitrate_kbps = current.bitrate_kbps;
                stats.time_s = current.time_s;
                stats.speed = current.speed;
                stats.frames = current.frames;
                stats.dropped = current.dropped;
                // Only a watched process, with a positive id, moves Starting to streaming, and
                // only once some output has been seen.
                if (output_seen && watch.process_id > 0 && found->second.status.kind == StreamStatus::Kind::Starting) {
                    found->second.status = StreamStatus::streaming();
                    turned_streaming = true;
                }
            });
            // The callback runs after the session lock is released, once for the block that
            // changed the status.
            if (turned_streaming && watch.on_streaming) watch.on_streaming();
            // A block closed by progress=end ends the reader after its stats are stored.
            if (value == "end") break;
        }
    }
}

void read_ffmpeg_stderr(platform::UniqueFd stderr_pipe, std::string id, LogMask mask, RunWatch watch) {
    std::optional<TeeFailureReader> tee;
    // The entries go in destination order, so each failure's index picks its entry in
    // watch.destinations.
    if (!watch.destinations.empty()) {
        std::vector<std::string> entries;
        for (const auto& destination : watch.destinations) entries.push_back(destination.entry);
        tee.emplace(std::move(entries));
    }
    auto tell = [&](std::vector<TeeFailure> failures) {
        for (auto& failure : failures) {
            const TeeDestination& destination = watch.destinations[failure.index];
            // Masked before it is logged or stored, since the tee's reason can hold an entry with
            // its key.
            std::string reason = mask.apply(std::move(failure.reason));
            append_log(
                *watch.logs, id,
                "destination " + destination.name + " failed: " + reason + "; " + destinations_left_text(failure.left));
            // The failure is always logged; the session is updated only when a session map is
            // given.
            if (!watch.sessions) continue;
            watch.sessions->with([&](SessionMap& map) {
                auto found = map.find(id);
                if (found == map.end() || !is_current_run(found->second, watch)) return;
                found->second.stats.failed_destinations.push_back({destination.id, reason});
                // When no destination is left the whole run is marked as troubled.
                if (failure.left == 0) found->second.run_trouble = "every destination failed";
            });
        }
    };
    LineReader reader(std::move(stderr_pipe));
    std::string line;
    // No deadline here: the loop stops at the end of the stream or on a failed read.
    while (reader.read_line(line) == LineRead::line) {
        // NB: paths reach ffmpeg as their own bytes, so it prints names that are not UTF-8.
        if (!is_valid_utf8(line)) line = decode_utf8_lossy(line);
        std::string_view text = trim_white_space(line, TrimEnds::end);
        if (text.empty()) continue;
        append_log(*watch.logs, id, mask.apply(std::string(text)));
        // The tee names a destination by its entry, key and all: read before masking.
        if (tee) tell(tee->read(text));
    }
    // After the last line finish can still yield failures; they are told the same way.
    if (tee) tell(tee->finish());
    // Marks that this run's stderr has been read to its end, only for a watched process that is
    // still the session's run.
    if (watch.sessions && watch.process_id > 0) {
        watch.sessions->with([&](SessionMap& map) {
            auto found = map.find(id);
            if (found != map.end() && is_current_run(found->second, watch)) found->second.run_errors_read = true;
        });
    }
}

}  // namespace orvanto::streaming
