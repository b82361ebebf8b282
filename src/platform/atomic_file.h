#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvanto::platform {

// Replaces the whole content of the file so that a crash at any moment leaves either the old
// or the new content whole: a temporary file in the same folder, flushed to disk, renamed
// over the old one. The new file is readable and writable by its user only.
Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view content);

// The whole content of the file. On Windows a file that another program holds open for a moment
// without letting others read it is waited for, as the replace and the rename wait.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Renames a file to a name that must not exist yet; fails rather than replace anything.
Result<void> rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames whatever stands at the path to <path>.<tag>-<UTC time>, with a counter where that name
// is taken, never replacing anything, and answers the new name. Succeeds with no name when the
// path is gone meanwhile (another run moved it); fails with the rename's text.
Result<std::optional<std::filesystem::path>> move_aside(const std::filesystem::path& path, std::string_view tag);

}  // namespace orvanto::platform
