#include "platform/app_paths.h"

#include <shlobj.h>

#include <string>

#include "platform/handle_win32.h"

namespace orvanto::platform {

namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
    wchar_t* folder = nullptr;
    HRESULT result = ::SHGetKnownFolderPath(id, 0, nullptr, &folder);
    std::optional<std::filesystem::path> path;
    if (SUCCEEDED(result) && folder != nullptr && folder[0] != L'\0') path = win32::path_from_wide(folder);
    // Freed in every case: the call may hand out a buffer even when it fails.
    ::CoTaskMemFree(folder);
    return path;
}

std::optional<std::filesystem::path> below_roaming(std::string_view bundle_identifier) {
    auto base = known_folder(FOLDERID_RoamingAppData);
    if (!base) return std::nullopt;
    return *base / win32::to_wide(bundle_identifier);
}

}  // namespace

std::optional<std::filesystem::path> home_folder() { return known_folder(FOLDERID_Profile); }

std::optional<std::filesystem::path> application_data_folder(std::string_view bundle_identifier) {
    return below_roaming(bundle_identifier);
}

// Windows keeps configuration and data in the same roaming folder.
std::optional<std::filesystem::path> application_config_folder(std::string_view bundle_identifier) {
    return below_roaming(bundle_identifier);
}

// A folder below the user's profile is the user's alone already.
bool create_private_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    return !error || std::filesystem::is_directory(folder, error);
}

std::optional<std::filesystem::path> executable_directory() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::nullopt;
        // A name that filled the buffer may have been cut short.
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        if (buffer.size() >= 32768) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
    return win32::path_from_wide(buffer).parent_path();
}

std::filesystem::path path_from_utf8(std::string_view text) { return win32::path_from_wide(win32::to_wide(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return win32::to_utf8(path.native()); }

}  // namespace orvanto::platform
