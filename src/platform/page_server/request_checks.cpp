/*
 * Plain text checks of one request, with no socket involved: a secret comparison that does not
 * stop at the first differing byte, the form a caller's own secret must take, whether Host or
 * Origin name this server on loopback, whether a Content-Type is JSON, and whether Accept-Encoding
 * allows a coding. Origin reuses the Host matcher once its scheme is stripped.
 */
#include "platform/page_server/request_checks.h"

#include <string>

#include "common/ascii.h"

namespace orvanto::platform {

bool secrets_equal(std::string_view expected, std::string_view given) {
    // A length mismatch already marks the texts unequal, but the loop still runs over the whole
    // expected length, comparing bytes past the end of a shorter given text with '\0'; "abc"
    // against "abcd" takes three steps and answers false.
    unsigned char difference = expected.size() == given.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const char other = i < given.size() ? given[i] : '\0';
        difference |= static_cast<unsigned char>(expected[i] ^ other);
    }
    // NB: volatile, so that the compiler cannot end the loop at the first difference.
    volatile unsigned char result = difference;
    return result == 0;
}

Result<void> check_secret_form(std::string_view secret) {
    if (secret.size() < 32) return make_error("the page server's secret needs at least 32 characters");
    for (char c : secret) {
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed) return make_error("the page server's secret may hold only letters, digits, '-' and '_'");
    }
    return success();
}

namespace {

// HTTP's optional white space: spaces and tabs.
std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool names_loopback(std::string_view authority, std::uint16_t port) {
    const std::string text = ascii_lower(authority);
    const std::string suffix = ":" + std::to_string(port);
    for (std::string_view name : {"127.0.0.1", "localhost"}) {
        if (text == std::string(name) + suffix) return true;
        // A client leaves out the port the scheme implies.
        if (port == 80 && text == name) return true;
    }
    return false;
}

}  // namespace

bool is_own_host(std::string_view host, std::uint16_t port) { return names_loopback(host, port); }

bool is_own_origin(std::string_view origin, std::uint16_t port) {
    constexpr std::string_view scheme = "http://";
    if (origin.size() <= scheme.size() || ascii_lower(origin.substr(0, scheme.size())) != scheme) return false;
    return names_loopback(origin.substr(scheme.size()), port);
}

bool is_json_type(std::string_view content_type) {
    auto type = trim_ows(content_type.substr(0, content_type.find(';')));
    return ascii_lower(type) == "application/json";
}

bool accepts_encoding(std::string_view accept_encoding, std::string_view coding) {
    // The coding's own entry wins over "*", wherever each stands.
    int named = -1, any = -1;
    while (!accept_encoding.empty()) {
        auto comma = accept_encoding.find(',');
        auto item = accept_encoding.substr(0, comma);
        accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
        auto semicolon = item.find(';');
        auto name = ascii_lower(trim_ows(item.substr(0, semicolon)));
        // coding is compared with a lowered name, so it must be passed in lower case. A later
        // entry overwrites an earlier one for the same name. Example: with "gzip;q=0, *", "br"
        // falls back to "*" and is allowed, while "gzip" is refused by its own entry.
        if (name != coding && name != "*") continue;
        bool allowed = true;
        if (semicolon != std::string_view::npos) {
            // Only the weight matters here: "q=0" (or 0.0, 0.00…) refuses the coding.
            auto parameter = ascii_lower(trim_ows(item.substr(semicolon + 1)));
            // Any character other than '0' or '.' after "q=" counts as a weight above zero. So
            // "q=0.5" allows, while "q=0.000" and a bare "q=" refuse; other parameters leave the
            // entry allowed.
            if (parameter.starts_with("q=")) allowed = parameter.find_first_not_of("0.", 2) != std::string::npos;
        }
        (name == coding ? named : any) = allowed ? 1 : 0;
    }
    // With neither a named entry nor "*", any stays -1 and the coding is refused.
    return named >= 0 ? named == 1 : any == 1;
}

}  // namespace orvanto::platform
