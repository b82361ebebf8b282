// Secrets as the sessions file holds them: protected, or in clear as an older file held them.
#include "common/base64.h"
#include "platform/data_protection.h"
#include "streaming/records_json_fields.h"

namespace orvanto::streaming::records_json_detail {

// Three outcomes: text without PROTECTED_SECRET_PREFIX is the secret itself, marked stored in
// clear unless empty; prefixed text that base64-decodes and unprotects yields the plain secret;
// anything else yields an empty secret with the whole stored text kept as unreadable.
StoredSecret open_stored_secret(std::string stored) {
    std::string_view text = stored;
    if (!text.starts_with(PROTECTED_SECRET_PREFIX)) {
        bool in_clear = !stored.empty();
        return {std::move(stored), std::nullopt, in_clear};
    }
    auto bytes = decode_base64(text.substr(PROTECTED_SECRET_PREFIX.size()));
    if (bytes) {
        auto plain = platform::unprotect_secret(*bytes);
        if (plain) return {std::move(plain.value()), std::nullopt, false};
    }
    return {std::string(), std::move(stored), false};
}

// A failed protection keeps a clear-stored secret in clear; otherwise the first failure is
// recorded and LEFT_OUT_SECRET is written.
std::string protect_for_file(const std::string& plain, bool stored_plain, Protection& protection) {
    if (plain.empty()) return std::string();
    auto sealed = platform::protect_secret(plain);
    if (!sealed) {
        if (stored_plain) return plain;
        if (!protection.failure) protection.failure = sealed.error();
        return std::string(LEFT_OUT_SECRET);
    }
    return std::string(PROTECTED_SECRET_PREFIX) + encode_base64(sealed.value());
}

}  // namespace orvanto::streaming::records_json_detail
