#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvanto::app {

inline constexpr std::uint16_t DEFAULT_SERVER_PORT = 8977;
inline constexpr std::string_view PAGE_SECRET_FILE_NAME = "page-secret";
inline constexpr std::string_view ADDRESS_FILE_NAME = "orvanto-server.address";
// What a bad option ends with, as command-line programs do.
inline constexpr int USAGE_EXIT_CODE = 2;

struct ServerOptions {
    std::uint16_t port = DEFAULT_SERVER_PORT;  // 0: any free port
    bool new_secret = false;
    bool help = false;
};

// The usage text --help prints.
std::string server_usage();

// The options after the program's name. Fails with one line that names the option at fault.
Result<ServerOptions> parse_server_options(std::span<const std::string_view> arguments);

// The page's secret kept in file: read when it holds one that travels in an address as it
// stands (32 to 128 characters of A-Z, a-z, 0-9, '-', '_'), else made anew and written, readable
// by this user alone. renew makes a new one in any case. Fails when a new one cannot be written.
Result<std::string> load_or_make_page_secret(const std::filesystem::path& file, bool renew);

// Whether text can serve as the page's secret.
bool is_usable_page_secret(std::string_view text);

}  // namespace orvanto::app
