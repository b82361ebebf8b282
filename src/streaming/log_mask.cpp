/*
 * Pairs each text that holds a stream key with its masked copy, kept longest first, and rewrites
 * log lines by replacing every occurrence of each text in that order.
 */
#include "streaming/log_mask.h"

#include <algorithm>

namespace orvanto::streaming {

void LogMask::add(std::string before, std::string_view key, std::string after) {
    // An empty key leaves nothing to hide; recording it would put "***" between plain text.
    if (key.empty()) return;
    std::string text = before + std::string(key) + after;
    std::string masked = std::move(before) + std::string(MASKED_SECRET) + std::move(after);
    if (std::any_of(m_forms.begin(), m_forms.end(), [&](const auto& form) { return form.first == text; })) return;
    // A longer form holding a shorter one (a key that extends another) is masked whole first.
    auto at =
        std::find_if(m_forms.begin(), m_forms.end(), [&](const auto& form) { return form.first.size() < text.size(); });
    m_forms.insert(at, {std::move(text), std::move(masked)});
}

std::string LogMask::apply(std::string line) const {
    for (const auto& [text, masked] : m_forms) {
        // The search resumes past the inserted mask, never inside it.
        for (std::size_t at = line.find(text); at != std::string::npos; at = line.find(text, at + masked.size())) {
            line.replace(at, text.size(), masked);
        }
    }
    return line;
}

}  // namespace orvanto::streaming
