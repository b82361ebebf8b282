#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace orvanto::platform {

// The operating system's message and code for a folder that could not be opened for listing,
// as " (os error " + code + ")" texts are made everywhere else. The C++ library's listing
// reported the failure as the given error.
std::string folder_listing_error_text(const std::filesystem::path& folder, const std::error_code& error);

}  // namespace orvanto::platform
