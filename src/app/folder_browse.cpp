/*
 * Turns a UTF-8 path, or the home folder when none or an empty one is given, into a FolderView for
 * the page's browse dialog. It first rejects paths with a NUL and relative paths, then normalizes
 * the path lexically and lists it through the platform layer. Hidden entries are dropped, folders
 * are kept, and regular files are kept only when their extension is one of
 * BROWSE_VIDEO_EXTENSIONS. Both lists are sorted by name before they are returned.
 */
#include "app/folder_browse.h"

#include <algorithm>
#include <filesystem>

#include "common/ascii.h"
#include "platform/app_paths.h"
#include "platform/folder_listing.h"

namespace orvanto::app {
namespace {

bool has_browse_extension(const std::filesystem::path& path) {
    const std::string extension = platform::path_to_utf8(path.extension());
    // extension() keeps its leading dot, so a size under 2 means no extension or a bare ".";
    // "clip.MKV" gives ".MKV", which becomes "mkv" and matches.
    if (extension.size() < 2) return false;
    const std::string name = ascii_lower(std::string_view(extension).substr(1));
    return std::find(BROWSE_VIDEO_EXTENSIONS.begin(), BROWSE_VIDEO_EXTENSIONS.end(), name) !=
           BROWSE_VIDEO_EXTENSIONS.end();
}

// "/a/b/../c/" is "/a/c": the page shows it in its path field and goes up from it.
std::filesystem::path made_whole(const std::filesystem::path& path) {
    std::filesystem::path whole = path.lexically_normal();
    // lexically_normal leaves "/a/c/" with an empty filename, and parent_path drops that trailing
    // separator; the root "/" has no relative path, so it stays "/".
    if (!whole.has_filename() && whole.has_relative_path()) whole = whole.parent_path();
    return whole;
}

// std::string compares its bytes as unsigned: code point order of UTF-8 names, the order in
// which a folder session plays its files.
void sort_by_name(std::vector<BrowseEntry>& entries) {
    std::sort(entries.begin(), entries.end(),
              [](const BrowseEntry& a, const BrowseEntry& b) { return a.name < b.name; });
}

}  // namespace

Result<FolderView> browse_folder(const std::optional<std::string>& path) {
    std::filesystem::path folder;
    // An empty string counts as no path at all and opens the home folder.
    if (!path || path->empty()) {
        auto home = platform::home_folder();
        if (!home) return make_error(std::string(NO_HOME_TEXT));
        folder = *home;
    } else {
        if (path->find('\0') != std::string::npos) return make_error(std::string(NUL_IN_PATH_TEXT));
        folder = platform::path_from_utf8(*path);
        // A relative path is refused rather than resolved against the working directory.
        if (!folder.is_absolute()) return make_error(std::string(RELATIVE_PATH_TEXT));
    }
    folder = made_whole(folder);

    FolderView view;
    view.path = platform::path_to_utf8(folder);
    // "/" has no relative part and gets no parent; "/home" gets "/" as its parent.
    if (folder.has_relative_path()) view.parent = platform::path_to_utf8(folder.parent_path());

    auto listing = platform::list_folder(folder);
    if (!listing) return make_error("Cannot read " + view.path + ": " + listing.error());
    for (const auto& entry : listing.value()) {
        if (entry.hidden) continue;
        BrowseEntry item{platform::path_to_utf8(entry.path.filename()), platform::path_to_utf8(entry.path)};
        // The folder test comes first, so a folder named "x.mp4" is listed with the folders;
        // entries that are neither folders nor regular files are dropped.
        if (entry.folder) {
            view.folders.push_back(std::move(item));
        } else if (entry.regular_file && has_browse_extension(entry.path)) {
            view.files.push_back(std::move(item));
        }
    }
    sort_by_name(view.folders);
    sort_by_name(view.files);
    return view;
}

}  // namespace orvanto::app
