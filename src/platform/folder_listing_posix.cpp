/*
 * Lists a folder's direct entries with std::filesystem::directory_iterator, recording for each
 * whether it is a regular file or a folder (links followed) and whether its name starts with a
 * dot.
 */
#include "platform/folder_listing.h"

#include <system_error>

#include "platform/os_error.h"
#include "platform/process.h"

namespace orvanto::platform {

Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator listing(folder, error);
    // The C++ library hands the errno of opendir on unchanged.
    if (error) return make_error(os_error_text(error));
    std::vector<FolderEntry> entries;
    for (; listing != std::filesystem::directory_iterator(); listing.increment(error)) {
        // An error from increment ends the listing, keeping the entries read so far.
        if (error) break;
        std::error_code not_a_file;
        std::error_code not_a_folder;
        // An entry whose status cannot be read, such as a dangling link, counts as neither file
        // nor folder.
        const bool regular = listing->is_regular_file(not_a_file) && !not_a_file;
        const bool folder = listing->is_directory(not_a_folder) && !not_a_folder;
        const bool hidden = listing->path().filename().native().starts_with('.');
        entries.push_back({listing->path(), regular, folder, hidden});
    }
    return entries;
}

}  // namespace orvanto::platform
