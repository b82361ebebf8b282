/*
 * Moves path out of the way by renaming it to a sibling named path.<tag>-<UTC stamp as
 * YYYYMMDDTHHMMSSZ>, with -1, -2 … added on later tries, through rename_without_replacing. Gives
 * the new name, nothing when path had already gone, or the last rename error.
 */
#include <array>
#include <ctime>
#include <string>
#include <system_error>

#include "platform/atomic_file.h"

namespace orvanto::platform {

namespace {

bool something_at(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace

Result<std::optional<std::filesystem::path>> move_aside(const std::filesystem::path& path, std::string_view tag) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::array<char, 32> stamp{};
    std::strftime(stamp.data(), stamp.size(), "%Y%m%dT%H%M%SZ", &utc);
    std::string last_error;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path aside = path;
        aside += "." + std::string(tag) + "-" + stamp.data();
        if (attempt > 0) aside += "-" + std::to_string(attempt);
        auto renamed = rename_without_replacing(path, aside);
        if (renamed) return std::optional<std::filesystem::path>(aside);
        last_error = renamed.error();
        // The rename failed because path itself vanished meanwhile: nothing left to move aside.
        if (!something_at(path)) return std::optional<std::filesystem::path>();
        // The chosen name is free, so the failure was not a name clash and another suffix would
        // not help.
        if (!something_at(aside)) break;
    }
    return make_error(last_error);
}

}  // namespace orvanto::platform
