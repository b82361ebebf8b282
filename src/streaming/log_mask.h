#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanto::streaming {

// What a stream key is replaced with in a stored log line.
inline constexpr std::string_view MASKED_SECRET = "***";

// The places where a session's stream keys stand in ffmpeg's lines: each destination address in
// the forms ffmpeg prints it. A key is masked only there; the same letters elsewhere in a line
// ("live", or a one-letter key inside "not found") are ffmpeg's own text and stay as written.
class LogMask {
public:
    // The text before + key + after, wherever it appears, becomes before + "***" + after.
    void add(std::string before, std::string_view key, std::string after = {});
    std::string apply(std::string line) const;

private:
    std::vector<std::pair<std::string, std::string>> m_forms;  // (text, masked text), longest first
};

}  // namespace orvanto::streaming
