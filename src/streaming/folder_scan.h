#pragma once

#include <filesystem>
#include <vector>

#include "common/result.h"

namespace orvanto::streaming {

// Sorted video files directly inside the folder, or the operating system's error text for the
// folder that could not be opened for listing.
Result<std::vector<std::filesystem::path>> list_video_files(const std::filesystem::path& folder);
bool is_video_file(const std::filesystem::path& path);

}  // namespace orvanto::streaming
