/*
 * Turns ffmpeg's error lines into failures of single tee destinations, fed one line at a time
 * through read and closed with finish. The reader tracks which entries have failed and how many
 * remain, so each destination is reported at most once and left drops by one per report. Failures
 * named by number or by entry are returned at once. The all-failed line only arms a pending flag,
 * which the next line not starting with "[" or the call to finish resolves by failing every entry
 * still live.
 */
#include "streaming/tee_failures.h"

#include <charconv>

namespace orvanto::streaming {

namespace {

// The tee's own lines begin "[tee @ 0x...] ".
std::optional<std::string_view> tee_message(std::string_view line) {
    // The message is everything after the first "] "; a line without the prefix or the closing "]
    // " is not the tee's.
    if (!line.starts_with("[tee @ ")) return std::nullopt;
    auto end = line.find("] ");
    if (end == std::string_view::npos) return std::nullopt;
    return line.substr(end + 2);
}

// The text after the last ": " of a line of ffmpeg's ("av_interleaved_write_frame(): Broken pipe").
std::optional<std::string> reason_at_end(std::string_view line) {
    // rfind takes the last separator, and a separator at the very end leaves no reason. For
    // example, "write_frame(): Broken pipe" gives "Broken pipe".
    auto colon = line.rfind(": ");
    if (colon == std::string_view::npos || colon + 2 >= line.size()) return std::nullopt;
    return std::string(line.substr(colon + 2));
}

}  // namespace

// Every entry starts live, so m_left equals the entry count.
TeeFailureReader::TeeFailureReader(std::vector<std::string> entries)
    : m_entries(std::move(entries)), m_failed(m_entries.size(), false), m_left(m_entries.size()) {}

// An index past the list or already failed gives nothing, so no destination is reported twice and
// m_left never drops twice. left in the result is the count after this failure.
std::optional<TeeFailure> TeeFailureReader::fail(std::size_t index, std::string reason) {
    if (index >= m_failed.size() || m_failed[index]) return std::nullopt;
    m_failed[index] = true;
    --m_left;
    return TeeFailure{index, std::move(reason), m_left};
}

// Fails every entry still live with one shared reason, in list order; fail skips those already
// failed.
std::vector<TeeFailure> TeeFailureReader::fail_the_rest(std::string reason) {
    std::vector<TeeFailure> failures;
    for (std::size_t index = 0; index < m_failed.size(); ++index) {
        if (auto failure = fail(index, reason)) failures.push_back(std::move(*failure));
    }
    return failures;
}

std::vector<TeeFailure> TeeFailureReader::read(std::string_view line) {
    // The pending all-failed case is checked before the tee prefix, because the line that resolves
    // it is not a tee line.
    auto message = tee_message(line);
    // ffmpeg's own line after it gives the reason; the muxers' closing lines ("[flv @ ...") may come first.
    if (m_all_failed_pending && !line.starts_with("[")) {
        m_all_failed_pending = false;
        // A line with no ": " in it falls back to the reason "failed".
        return fail_the_rest(reason_at_end(line).value_or("failed"));
    }
    if (!message) return {};

    constexpr std::string_view numbered = "Slave muxer #";
    if (message->starts_with(numbered)) {
        std::string_view rest = message->substr(numbered.size());
        std::size_t index = 0;
        // from_chars reads the slave number, and a line without digits is ignored. The index is
        // not range-checked here; fail rejects one past the list.
        auto [after, error] = std::from_chars(rest.data(), rest.data() + rest.size(), index);
        if (error != std::errc()) return {};
        rest = rest.substr(after - rest.data());
        constexpr std::string_view failed = " failed: ";
        if (!rest.starts_with(failed)) return {};
        rest.remove_prefix(failed.size());
        // The trailing progress note is cut, so "Broken pipe, continuing with 1/2 slaves." leaves
        // "Broken pipe".
        auto continuing = rest.rfind(", continuing with ");
        if (continuing != std::string_view::npos) rest = rest.substr(0, continuing);
        if (auto failure = fail(index, std::string(rest))) return {std::move(*failure)};
        return {};
    }

    constexpr std::string_view named = "Slave '";
    if (message->starts_with(named)) {
        // The entry itself may hold "': " (a key may hold anything), so each entry is tried whole.
        std::string_view rest = message->substr(named.size());
        for (std::size_t index = 0; index < m_entries.size(); ++index) {
            const std::string& entry = m_entries[index];
            if (!rest.starts_with(entry) || !rest.substr(entry.size()).starts_with("': ")) continue;
            // After "': " comes ffmpeg's step and reason, and the reason is the text after the
            // first ": ". For example, "error opening: Connection refused" gives "Connection
            // refused". With no separator the whole text is kept.
            std::string_view what = rest.substr(entry.size() + 3);
            auto colon = what.find(": ");
            std::string reason(colon == std::string_view::npos ? what : what.substr(colon + 2));
            if (auto failure = fail(index, std::move(reason))) return {std::move(*failure)};
            return {};
        }
        return {};
    }

    // The flag is armed only while some entry is still live, so an all-failed line after every
    // entry has failed arms nothing.
    if (message->starts_with("All tee outputs failed")) m_all_failed_pending = m_left > 0;
    return {};
}

// Meant for the end of the output: if the all-failed line came but no reason line followed, the
// remaining entries fail with the plain reason "failed".
std::vector<TeeFailure> TeeFailureReader::finish() {
    if (!m_all_failed_pending) return {};
    m_all_failed_pending = false;
    return fail_the_rest("failed");
}

}  // namespace orvanto::streaming
