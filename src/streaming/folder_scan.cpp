#include "streaming/folder_scan.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/utf8.h"
#include "platform/app_paths.h"
#include "platform/folder_listing.h"

namespace orvanto::streaming {
namespace {

constexpr std::array<std::string_view, 8> VIDEO_EXTENSIONS = {"mp4", "mkv", "mov", "avi", "flv", "wmv", "m4v", "webm"};

// The next entry of the listing that is a video file, or nothing at the end. A failure to
// fetch an entry ends the walk like the end of the listing does.
std::optional<std::filesystem::path> find_next_video_file(std::filesystem::directory_iterator& listing) {
    std::error_code error;
    while (listing != std::filesystem::directory_iterator()) {
        std::filesystem::path path = listing->path();
        listing.increment(error);
        if (error) listing = std::filesystem::directory_iterator();
        if (is_video_file(path)) return path;
    }
    return std::nullopt;
}

// Each component as the bytes of its UTF-8 form. Comparing native paths would order by UTF-16
// code units on Windows, where a name above U+FFFF then comes before one with U+E000.
std::vector<std::string> order_key(const std::filesystem::path& path) {
    std::vector<std::string> key;
    for (const auto& component : path) key.push_back(platform::path_to_utf8(component));
    return key;
}

}  // namespace

bool is_video_file(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error) || error) return false;
    // extension() already gives nothing for "x", ".mp4" and "..".
    // Not string(): on Windows it throws for a name holding an unpaired surrogate.
    const std::string extension = platform::path_to_utf8(path.extension());
    if (extension.size() < 2) return false;
    std::string name = extension.substr(1);
    if (!is_valid_utf8(name)) return false;
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return std::find(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end(), name) != VIDEO_EXTENSIONS.end();
}

Result<std::vector<std::filesystem::path>> list_video_files(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator listing(folder, error);
    if (error) return make_error(platform::folder_listing_error_text(folder, error));
    std::vector<std::pair<std::vector<std::string>, std::filesystem::path>> keyed;
    while (auto next = find_next_video_file(listing)) keyed.emplace_back(order_key(*next), std::move(*next));
    // std::string compares its bytes as unsigned: code point order for UTF-8 names.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::filesystem::path> files;
    files.reserve(keyed.size());
    for (auto& [key, path] : keyed) files.push_back(std::move(path));
    return files;
}

}  // namespace orvanto::streaming
