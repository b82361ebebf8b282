#pragma once

#include <filesystem>
#include <vector>

#include "common/result.h"

namespace orvanto::platform {

struct FolderEntry {
    std::filesystem::path path;  // the folder as given, joined with the entry's name
    bool regular_file = false;   // a regular file, symbolic links followed
    bool folder = false;         // a folder, symbolic links followed
    // Hidden from a file manager's view: a name that starts with "." here, the hidden attribute
    // on Windows.
    bool hidden = false;
};

// The entries directly in the folder ("." and ".." left out) in the system's order, or the
// operating system's message and code (" (os error " + code + ")") for a folder that could not be
// opened for listing. A failure to fetch a later entry ends the listing there.
Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder);

}  // namespace orvanto::platform
