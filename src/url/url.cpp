/*
 * Parses an absolute URL into a Url with a character-by-character state machine. The input is
 * trimmed, stripped of tabs and newlines, and decoded as UTF-8, then walked once by index. A state
 * may step the index back to hand the same character to the next state. Hosts go through
 * parse_host: bracketed IPv6, opaque hosts of non-special schemes, domains converted by
 * idna_to_ascii, and domains ending in a number, which must be IPv4. Path, query, fragment and
 * userinfo are each percent-encoded with their own set, and href joins the parts back. Input
 * without a scheme has no base to resolve against and fails.
 */
#include "url/url.h"

#include <array>
#include <cstddef>
#include <limits>

#include "common/ascii.h"
#include "common/utf8.h"
#include "url/idna.h"

namespace orvanto::url {
namespace {

constexpr const char* NO_BASE = "relative URL without a base";
constexpr const char* EMPTY_HOST = "empty host";
constexpr const char* INVALID_PORT = "invalid port number";
constexpr const char* INVALID_IPV4 = "invalid IPv4 address";
constexpr const char* INVALID_IPV6 = "invalid IPv6 address";
constexpr const char* INVALID_DOMAIN_CHARACTER = "invalid domain character";
constexpr const char* IDNA_ERROR = "invalid international domain name";
constexpr const char* TOO_LONG = "URLs more than 4 GB are not supported";

// The value c takes one past the last character; every state must treat it as the end of its part.
constexpr int END_OF_INPUT = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(int c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character already checked as a hex digit, with letters folded to lower case, so 'B'
// gives 11.
int hex_value(int c) {
    if (is_ascii_digit(c)) return c - '0';
    return ascii_lower(static_cast<char>(c)) - 'a' + 10;
}

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Any byte outside printable ASCII is encoded in every set, including each byte of a multi-byte
// character. The sets nest: Query encodes space, quote, # and angle brackets, and Path adds ?, ^,
// backtick and braces. Userinfo adds /, :, ;, =, @, [, \, ] and | to Path. Fragment stands apart
// and keeps #.
bool in_encode_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return query;
    case EncodeSet::SpecialQuery: return query || c == '\'';
    case EncodeSet::Path: return path;
    case EncodeSet::Userinfo:
        return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') || c == '|';
    }
    return true;
}

// Input is valid UTF-8 by now, so encoding byte by byte equals encoding code point by code point.
void percent_encode(std::string& out, unsigned char c, EncodeSet set) {
    // Each encoded byte becomes % and two upper-case hex digits, so 0xC3 gives "%C3" and a space
    // gives "%20".
    static constexpr char HEX[] = "0123456789ABCDEF";
    if (!in_encode_set(c, set)) {
        out += static_cast<char>(c);
        return;
    }
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 0xF];
}

std::string percent_encode(std::string_view text, EncodeSet set) {
    std::string out;
    for (unsigned char c : text) percent_encode(out, c, set);
    return out;
}

// A % not followed by two hex digits is copied as it is: "%41" becomes "A", while "%zz" and a
// final "%4" stay unchanged.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The characters no host may hold. Opaque hosts are checked against this list alone, domains
// against the wider one below.
bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
    }
}

// Domains also refuse C0 controls, % and DEL. Hosts are percent-decoded before this check, so
// "%25" in a domain still fails.
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The port that parse drops when given explicitly; 0 means the scheme has none, file included.
std::uint16_t default_port(std::string_view scheme) {
    if (scheme == "ftp") return 21;
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return 0;
}

// Always returns at least one part, and a trailing dot yields an empty last part: "a.b." gives
// "a", "b" and "".
std::vector<std::string_view> split_on_dot(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// An IPv4 number: decimal, "0x" hexadecimal or leading-zero octal. Values are capped well
// above 2^32 so that an absurdly long part cannot overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    // The prefix picks the radix: "0x" or "0X" is hex, and any other leading 0 followed by more is
    // octal. So "010" is 8, "08" fails and "0" alone is decimal 0.
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // A bare "0x" reads as 0.
    if (input.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : input) {
        int digit;
        if (radix == 16 && is_ascii_hex(c)) {
            digit = hex_value(c);
        } else if (radix == 10 && is_ascii_digit(c)) {
            digit = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        value = value * radix + digit;
        // The cap keeps value*16 within 64 bits. Any part that large is still refused by the size
        // checks in parse_ipv4.
        if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
    }
    return value;
}

// Decides whether a domain must be an IPv4 address. One trailing empty part is dropped, and the
// last part counts if it is all digits or parses as a hex or octal number. So "a.0x1" and
// "example.1" qualify, and "example.com" does not.
bool ends_in_a_number(std::string_view input) {
    auto parts = split_on_dot(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    bool all_digits = !last.empty();
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    return all_digits || parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
    auto parts = split_on_dot(input);
    // Only one trailing dot is allowed; an empty part anywhere else fails in parse_ipv4_number.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    // Every part but the last must fit in a byte, while the last fills the bytes left.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // With k numbers the last must be below 2^(8*(5-k)): 2^32 for one number and 2^8 for four. For
    // example, "0x7f.1" gives 1 + (127 << 24), that is 127.0.0.1.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Reads eight 16-bit pieces from hex groups of at most four digits, with an optional "::" whose
// position is kept in compress and an optional dotted IPv4 tail that fills two pieces. A single
// leading colon, a second "::", a fifth hex digit and a trailing single colon all fail.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece_index = 0;
    int compress = -1;
    std::size_t p = 0;
    auto c = [&]() -> int { return p < input.size() ? static_cast<unsigned char>(input[p]) : END_OF_INPUT; };
    // A leading colon must be part of "::", which sets compress to 1 and leaves piece 0 as zero.
    if (c() == ':') {
        if (p + 1 >= input.size() || input[p + 1] != ':') return std::nullopt;
        p += 2;
        compress = ++piece_index;
    }
    while (c() != END_OF_INPUT) {
        if (piece_index == 8) return std::nullopt;
        // A colon seen here is the second of "::", since the first one ended the previous piece.
        if (c() == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_ascii_hex(c())) {
            value = value * 16 + hex_value(c());
            ++p;
            ++length;
        }
        // A dot after a group means the group began an IPv4 tail. The index steps back over the
        // group, and four decimal parts are read, two to a piece, which needs piece index 6 or
        // less.
        if (c() == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece_index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (c() != END_OF_INPUT) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (c() == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_ascii_digit(c())) return std::nullopt;
                while (is_ascii_digit(c())) {
                    const int number = c() - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Each part shifts into the current piece, so "1.2" makes the piece 0x0102.
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (c() == ':') {
            ++p;
            if (c() == END_OF_INPUT) return std::nullopt;
        } else if (c() != END_OF_INPUT) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    // Pieces read after "::" are swapped to the end of the array, last first, with zeros left
    // between. For example, "1::2" puts 1 in piece 0, leaves piece 1 for the "::", reads 2 into
    // piece 2, and one swap moves it to piece 7. Without "::", all eight pieces must have been
    // read.
    if (compress != -1) {
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

// Each piece is written in lower-case hex without leading zeros, joined by colons inside brackets,
// so pieces 1,0,0,0,0,0,0,2 give "[1::2]".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed.
    int compress = -1, longest = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > longest) {
            longest = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        // At a run after piece 0 only one colon is added, since the piece before already wrote its
        // own.
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string piece;
        // At least one digit is always written, so a zero piece outside the run prints as "0".
        for (unsigned v = address[i];; v >>= 4) {
            piece.insert(piece.begin(), HEX[v & 0xF]);
            if (v < 16) break;
        }
        out += piece;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// Plain ASCII domains with no "xn--" label are only lower-cased and never reach libidn2. Every
// conversion failure is reported as the one IDNA_ERROR text.
Result<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = true;
    for (unsigned char c : domain) ascii = ascii && c < 0x80;
    bool has_alabel = false;
    for (auto label : split_on_dot(domain)) {
        has_alabel = has_alabel || (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
                                    label[2] == '-' && label[3] == '-');
    }
    if (ascii && !has_alabel) {
        return ascii_lower(domain);
    }
    // NB: UTS 46 keeps these ASCII characters, and the standard then rejects them as forbidden;
    // libidn2 would report a different failure for them, so they are caught first.
    for (unsigned char c : domain) {
        if (c < 0x80 && is_forbidden_domain_code_point(c)) return make_error(INVALID_DOMAIN_CHARACTER);
    }
    auto converted = idna_to_ascii(domain);
    if (!converted) return make_error(IDNA_ERROR);
    return std::move(converted.value());
}

// Bracketed input is parsed as IPv6 and written back in brackets. Opaque hosts only refuse
// forbidden characters and encode controls and non-ASCII bytes. Domains are percent-decoded,
// converted to ASCII and checked again. When the last label is numeric, a domain must form an IPv4
// address, which is returned in dotted form.
Result<std::string> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return make_error(INVALID_IPV6);
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return make_error(INVALID_IPV6);
        return serialize_ipv6(*address);
    }
    if (is_opaque) {
        for (unsigned char c : input) {
            if (is_forbidden_host_code_point(c)) return make_error(INVALID_DOMAIN_CHARACTER);
        }
        return percent_encode(input, EncodeSet::C0Control);
    }
    // Decoding comes before conversion, so "ex%61mple.com" is handled as "example.com".
    const std::string domain = decode_utf8_lossy(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii;
    if (ascii->empty()) return make_error(IDNA_ERROR);
    for (unsigned char c : *ascii) {
        if (is_forbidden_domain_code_point(c)) return make_error(INVALID_DOMAIN_CHARACTER);
    }
    if (ends_in_a_number(*ascii)) {
        auto ipv4 = parse_ipv4(*ascii);
        if (!ipv4) return make_error(INVALID_IPV4);
        return *ipv4;
    }
    return ascii;
}

// A letter followed by ":" or "|". "C|" is accepted here and rewritten to "C:" when it becomes a
// file path's first segment.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_single_dot(std::string_view s) {
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && ascii_lower(s[2]) == 'e');
}

// Encoded dots count in any case mix, so "%2E%2e" and ".%2E" are both "..".
bool is_double_dot(std::string_view segment) {
    const std::string lowered = ascii_lower(segment);
    return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

}  // namespace

bool is_special_scheme(std::string_view scheme) {
    return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
           scheme == "wss";
}

// An opaque path is returned as it is. Otherwise each segment gets a leading slash, so no segments
// give "" and one empty segment gives "/".
std::string Url::path() const {
    if (opaque_path) return *opaque_path;
    std::string out;
    for (const auto& segment : path_segments) out += "/" + segment;
    return out;
}

// Userinfo and port appear only with a host. The port appears only when set, which parse leaves
// unset for a default port.
std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (!opaque_path && path_segments.size() > 1 && path_segments[0].empty()) {
        out += "/.";
    }
    out += path();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// Fails on input over 4 GB, on input without a scheme, and on bad hosts, ports or addresses.
Result<Url> parse(std::string_view raw) {
    if (raw.size() > std::numeric_limits<std::uint32_t>::max()) return make_error(TOO_LONG);

    std::size_t begin = 0, end = raw.size();
    while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
    std::string stripped;
    for (char c : raw.substr(begin, end - begin)) {
        if (c != '\t' && c != '\n' && c != '\r') stripped += c;
    }
    const std::string input = decode_utf8_lossy(stripped);
    const auto n = static_cast<std::ptrdiff_t>(input.size());

    Url url;
    bool special = false;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    State state = State::SchemeStart;

    // The index runs one past the last character, so each state sees END_OF_INPUT. A state that
    // steps p back is handed the same character again, even at the end.
    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = p < n ? static_cast<unsigned char>(input[p]) : END_OF_INPUT;
        auto remaining_starts_with = [&](char ch) { return p + 1 < n && input[p + 1] == ch; };
        auto shorten_path = [&] {
            if (url.scheme == "file" && url.path_segments.size() == 1 && url.path_segments[0].size() == 2 &&
                is_ascii_alpha(url.path_segments[0][0]) && url.path_segments[0][1] == ':') {
                return;
            }
            if (!url.path_segments.empty()) url.path_segments.pop_back();
        };

        switch (state) {
        case State::SchemeStart:
            // Input not starting with a letter has no scheme and would need a base, which this
            // parser never has.
            if (!is_ascii_alpha(c)) return make_error(NO_BASE);
            buffer += ascii_lower(static_cast<char>(c));
            state = State::Scheme;
            break;

        case State::Scheme:
            if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer += ascii_lower(static_cast<char>(c));
            } else if (c == ':') {
                url.scheme = std::move(buffer);
                buffer.clear();
                special = is_special_scheme(url.scheme);
                if (url.scheme == "file") {
                    state = State::File;
                } else if (special) {
                    state = State::SpecialAuthoritySlashes;
                } else if (remaining_starts_with('/')) {
                    state = State::PathOrAuthority;
                    ++p;
                } else {
                    url.opaque_path = "";
                    state = State::OpaquePath;
                }
            } else {
                return make_error(NO_BASE);
            }
            break;

        case State::SpecialAuthoritySlashes:
            state = State::SpecialAuthorityIgnoreSlashes;
            // "//" is consumed, and anything else is handed back, so "http:example.com" still
            // reaches the authority with host "example.com".
            if (c == '/' && remaining_starts_with('/')) {
                ++p;
            } else {
                --p;
            }
            break;

        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --p;
            }
            break;

        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --p;
            }
            break;

        case State::Authority:
            if (c == '@') {
                // Each "@" moves the buffer into the userinfo, and a later one keeps the earlier
                // "@" as "%40". For example, "a@b@host" gives username "a%40b".
                if (at_sign_seen) buffer = "%40" + buffer;
                at_sign_seen = true;
                for (unsigned char b : buffer) {
                    // Only the first colon splits username from password; later colons are encoded
                    // into the password.
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    percent_encode(password_token_seen ? url.password : url.username, b, EncodeSet::Userinfo);
                }
                buffer.clear();
            } else if (c == END_OF_INPUT || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                if (at_sign_seen && buffer.empty()) return make_error(EMPTY_HOST);
                // Steps back over the whole buffer so that the Host state rereads it from its
                // start. A trailing "@" with nothing after it fails as an empty host.
                p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::Host;
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::Host:
            // Inside "[...]" colons belong to the IPv6 address; outside, a colon starts the port.
            if (c == ':' && !inside_brackets) {
                if (buffer.empty()) return make_error(EMPTY_HOST);
                url.host = ORVANTO_TRY(parse_host(buffer, !special));
                buffer.clear();
                state = State::Port;
            } else if (c == END_OF_INPUT || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                --p;
                if (special && buffer.empty()) return make_error(EMPTY_HOST);
                url.host = ORVANTO_TRY(parse_host(buffer, !special));
                buffer.clear();
                state = State::PathStart;
            } else {
                if (c == '[') inside_brackets = true;
                if (c == ']') inside_brackets = false;
                buffer += static_cast<char>(c);
            }
            break;

        case State::Port:
            if (is_ascii_digit(c)) {
                buffer += static_cast<char>(c);
            } else if (c == END_OF_INPUT || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                if (!buffer.empty()) {
                    // A check after each digit stops "65536" before it can grow further. Leading
                    // zeros are allowed, so "0080" is 80.
                    std::uint32_t port = 0;
                    for (char d : buffer) {
                        port = port * 10 + static_cast<std::uint32_t>(d - '0');
                        if (port > 65535) return make_error(INVALID_PORT);
                    }
                    if (port == default_port(url.scheme) && port != 0) {
                        url.port.reset();
                    } else {
                        url.port = static_cast<std::uint16_t>(port);
                    }
                    buffer.clear();
                }
                state = State::PathStart;
                --p;
            } else {
                // Any other character in the port, a letter for example, fails the whole parse.
                return make_error(INVALID_PORT);
            }
            break;

        case State::File:
            // A file URL always has a host, which is empty unless the authority sets one.
            url.host = "";
            if (c == '/' || c == '\\') {
                state = State::FileSlash;
            } else {
                state = State::Path;
                --p;
            }
            break;

        case State::FileSlash:
            if (c == '/' || c == '\\') {
                state = State::FileHost;
            } else {
                state = State::Path;
                --p;
            }
            break;

        case State::FileHost:
            if (c == END_OF_INPUT || c == '/' || c == '\\' || c == '?' || c == '#') {
                --p;
                if (is_windows_drive_letter(buffer)) {
                    state = State::Path;  // the drive letter stays in the buffer as the first segment
                } else if (buffer.empty()) {
                    url.host = "";
                    state = State::PathStart;
                } else {
                    auto host = ORVANTO_TRY(parse_host(buffer, false));
                    // "localhost" becomes the empty host.
                    url.host = host == "localhost" ? std::string() : std::move(host);
                    buffer.clear();
                    state = State::PathStart;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        // Special schemes always go on to the path, consuming one leading slash or backslash.
        // Non-special ones may go straight to a query or fragment, or end with no path.
        case State::PathStart:
            if (special) {
                state = State::Path;
                if (c != '/' && c != '\\') --p;
            } else if (c == '?') {
                url.query = "";
                state = State::Query;
            } else if (c == '#') {
                url.fragment = "";
                state = State::Fragment;
            } else if (c != END_OF_INPUT) {
                state = State::Path;
                if (c != '/') --p;
            }
            break;

        case State::Path:
            // Each separator closes the buffer as one segment: ".." removes the previous segment
            // and "." is dropped. Either one at the end leaves an empty last segment, so "/a/b/.."
            // gives "/a/".
            if (c == END_OF_INPUT || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                const bool slash = c == '/' || (special && c == '\\');
                if (is_double_dot(buffer)) {
                    shorten_path();
                    if (!slash) url.path_segments.emplace_back();
                } else if (is_single_dot(buffer) && !slash) {
                    url.path_segments.emplace_back();
                } else if (!is_single_dot(buffer)) {
                    // "|" in a drive letter becomes ":" only as a file URL's first segment.
                    if (url.scheme == "file" && url.path_segments.empty() && is_windows_drive_letter(buffer)) {
                        buffer[1] = ':';
                    }
                    url.path_segments.push_back(buffer);
                }
                buffer.clear();
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                }
            } else {
                // % is not in the Path set, so a literal "%2e" reaches is_single_dot unchanged and
                // still counts as a dot.
                percent_encode(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
            }
            break;

        // Opaque paths encode only controls and non-ASCII bytes. A space just before "?" or "#" is
        // written as "%20".
        case State::OpaquePath:
            if (c == '?') {
                url.query = "";
                state = State::Query;
            } else if (c == '#') {
                url.fragment = "";
                state = State::Fragment;
            } else if (c == ' ') {
                *url.opaque_path += (remaining_starts_with('?') || remaining_starts_with('#')) ? "%20" : " ";
            } else if (c != END_OF_INPUT) {
                percent_encode(*url.opaque_path, static_cast<unsigned char>(c), EncodeSet::C0Control);
            }
            break;

        // Query characters are buffered and encoded in one go when the query ends; special schemes
        // also encode the single quote.
        case State::Query:
            if (c == '#' || c == END_OF_INPUT) {
                *url.query += percent_encode(buffer, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
                buffer.clear();
                if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        // The fragment runs to the end of input, so any later "#" is kept as it is.
        case State::Fragment:
            if (c != END_OF_INPUT) percent_encode(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
            break;
        }

        if (p >= n) break;
    }
    return url;
}

}  // namespace orvanto::url
