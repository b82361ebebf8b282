#include "streaming/folder_scan.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/utf8.h"
#include "platform/app_paths.h"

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
    if (error) return make_error(error.message() + " (os error " + std::to_string(error.value()) + ")");
    std::vector<std::filesystem::path> files;
    while (auto next = find_next_video_file(listing)) files.push_back(std::move(*next));
    // Component-wise, each component by its bytes: code point order for UTF-8 names.
    std::stable_sort(files.begin(), files.end());
    return files;
}

}  // namespace orvanto::streaming
