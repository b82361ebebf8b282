#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace orvanto::app {

// The extensions the page's "Local Video" offers, lower case.
inline constexpr std::array<std::string_view, 7> BROWSE_VIDEO_EXTENSIONS = {"mp4", "avi", "mkv", "mov",
                                                                            "wmv", "flv", "webm"};

struct BrowseEntry {
    std::string name;
    std::string path;  // the folder's path joined with the name, as UTF-8
};

// One folder as the page's own browse dialog shows it.
struct FolderView {
    std::string path;                   // made whole: no "." or "..", no separator at the end
    std::optional<std::string> parent;  // none at the root
    std::vector<BrowseEntry> folders;   // by name
    std::vector<BrowseEntry> files;     // with a video extension, by name
};

inline constexpr std::string_view RELATIVE_PATH_TEXT = "The path must be absolute";
inline constexpr std::string_view NUL_IN_PATH_TEXT = "The path contains a NUL character";
inline constexpr std::string_view NO_HOME_TEXT = "No home folder can be found";

// Lists the folder at path (UTF-8), or the home folder when none or an empty one is given. Hidden
// entries are left out. A folder that cannot be listed answers "Cannot read " + path + ": " +
// the operating system's text.
Result<FolderView> browse_folder(const std::optional<std::string>& path);

}  // namespace orvanto::app
