#include "platform/app_paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace orvanto::platform {

std::optional<std::filesystem::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::filesystem::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

namespace {

// XDG base directories ignore relative values of their variables.
std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* fallback_below_home) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') return std::filesystem::path(value);
    auto home = home_folder();
    if (!home) return std::nullopt;
    return *home / fallback_below_home;
}

}  // namespace

std::optional<std::filesystem::path> application_data_folder(std::string_view bundle_identifier) {
    auto base = xdg_folder("XDG_DATA_HOME", ".local/share");
    if (!base) return std::nullopt;
    return *base / std::string(bundle_identifier);
}

std::optional<std::filesystem::path> application_config_folder(std::string_view bundle_identifier) {
    auto base = xdg_folder("XDG_CONFIG_HOME", ".config");
    if (!base) return std::nullopt;
    return *base / std::string(bundle_identifier);
}

bool create_private_folder(const std::filesystem::path& folder) {
    std::error_code ignored;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ignored);
    if (::mkdir(folder.c_str(), S_IRWXU) == 0) return true;
    return errno == EEXIST && std::filesystem::is_directory(folder, ignored);
}

std::optional<std::filesystem::path> executable_directory() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || executable.empty()) return std::nullopt;
    return executable.parent_path();
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

}  // namespace orvanto::platform
