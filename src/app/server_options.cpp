/*
 * Reads orvanto-server's command line into ServerOptions and keeps the page's secret. Parsing
 * stops at the first bad option and returns a one-line error. Ports go through from_chars and may
 * range from 0 to 65535. The secret is read back from its file when it is usable; otherwise 24
 * random bytes are hex-encoded and written atomically in its place.
 */
#include "app/server_options.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <system_error>

#include "common/ascii.h"
#include "platform/atomic_file.h"
#include "platform/random.h"

namespace orvanto::app {
namespace {

// 48 hex digits lie within MIN_SECRET..MAX_SECRET, so a secret made here passes
// is_usable_page_secret.
constexpr std::size_t SECRET_BYTES = 24;  // 192 bits, 48 hex digits
constexpr std::size_t MIN_SECRET = 32;
constexpr std::size_t MAX_SECRET = 128;

Result<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing into unsigned refuses "-1"; "80x" leaves end short of the text; "70000" exceeds
    // 65535; "0" passes.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 65535)
        return make_error("--port wants a port number from 1 to 65535 (0: any free one), not \"" + std::string(text) +
                          "\"");
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string server_usage() {
    return "Usage: orvanto-server [--port N] [--new-secret]\n"
           "Keeps Orvanto's streams running with no desktop, its page on http://127.0.0.1:N/ for any browser.\n"
           "\n"
           "  --port N       listen on port N of 127.0.0.1 (default 8977)\n"
           "  --new-secret   make a new secret: the page's old address no longer opens it\n"
           "  --help         print this and end\n"
           "\n"
           "On start it prints the page's address, secret included. SIGTERM or SIGINT stops every stream\n"
           "and ends it. From another machine: ssh -L 8977:127.0.0.1:8977 <this host>\n";
}

Result<ServerOptions> parse_server_options(std::span<const std::string_view> arguments) {
    ServerOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--new-secret") {
            options.new_secret = true;
        } else if (argument == "--port") {
            // "--port" given as the last argument has no value to read.
            if (i + 1 == arguments.size())
                return make_error("--port wants a port number from 1 to 65535 (0: any free one)");
            // ++i consumes the value, so "--port 80" takes two arguments; a repeated --port
            // overrides the earlier one.
            options.port = ORVANTO_TRY(parse_port(arguments[++i]));
        } else if (argument.starts_with("--port=")) {
            // 7 is the length of "--port=".
            options.port = ORVANTO_TRY(parse_port(argument.substr(7)));
        } else {
            return make_error("unknown option \"" + std::string(argument) + "\"");
        }
    }
    return options;
}

bool is_usable_page_secret(std::string_view text) {
    if (text.size() < MIN_SECRET || text.size() > MAX_SECRET) return false;
    for (char c : text) {
        const bool plain =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!plain) return false;
    }
    return true;
}

Result<std::string> load_or_make_page_secret(const std::filesystem::path& file, bool renew) {
    if (!renew) {
        if (auto kept = platform::read_whole_file(file); kept) {
            std::string text = kept.value();
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            // An unreadable file or an unusable secret falls through to making a new one that
            // replaces it.
            if (is_usable_page_secret(text)) return text;
        }
    }
    std::array<std::byte, SECRET_BYTES> bytes{};
    platform::fill_random(bytes);
    std::string secret = hex_encode(bytes);
    std::error_code ignored;
    // Errors here are ignored; a folder that cannot be made shows up as a failed write.
    std::filesystem::create_directories(file.parent_path(), ignored);
    if (auto written = platform::replace_file_atomically(file, secret + "\n"); !written)
        return make_error("cannot keep the page's secret in " + file.string() + ": " + written.error());
    return secret;
}

}  // namespace orvanto::app
