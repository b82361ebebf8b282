#include "streaming/folder_scan.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/ascii.h"
#include "common/utf8.h"
#include "platform/app_paths.h"
#include "platform/folder_listing.h"

namespace orvanto::streaming {
namespace {

constexpr std::array<std::string_view, 8> VIDEO_EXTENSIONS = {"mp4", "mkv", "mov", "avi", "flv", "wmv", "m4v", "webm"};

// Each component as the bytes of its UTF-8 form. Comparing native paths would order by UTF-16
// code units on Windows, where a name above U+FFFF then comes before one with U+E000.
std::vector<std::string> order_key(const std::filesystem::path& path) {
    std::vector<std::string> key;
    for (const auto& component : path) key.push_back(platform::path_to_utf8(component));
    return key;
}

// "x", ".mp4" and ".." have no extension.
bool has_video_extension(const std::filesystem::path& path) {
    // Not string(): on Windows it throws for a name holding an unpaired surrogate.
    const std::string extension = platform::path_to_utf8(path.extension());
    if (extension.size() < 2) return false;
    const std::string name = ascii_lower(std::string_view(extension).substr(1));
    if (!is_valid_utf8(name)) return false;
    return std::find(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end(), name) != VIDEO_EXTENSIONS.end();
}

}  // namespace

bool is_video_file(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error) || error) return false;
    return has_video_extension(path);
}

Result<std::vector<std::filesystem::path>> list_video_files(const std::filesystem::path& folder) {
    auto listing = ORVANTO_TRY(platform::list_folder(folder));
    std::vector<std::pair<std::vector<std::string>, std::filesystem::path>> keyed;
    for (auto& entry : listing) {
        if (!entry.regular_file || !has_video_extension(entry.path)) continue;
        keyed.emplace_back(order_key(entry.path), std::move(entry.path));
    }
    // std::string compares its bytes as unsigned: code point order for UTF-8 names.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::filesystem::path> files;
    files.reserve(keyed.size());
    for (auto& [key, path] : keyed) files.push_back(std::move(path));
    return files;
}

}  // namespace orvanto::streaming
