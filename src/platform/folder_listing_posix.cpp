#include "platform/folder_listing.h"

#include "platform/process.h"

namespace orvanto::platform {

// The C++ library hands the errno of opendir on unchanged.
std::string folder_listing_error_text(const std::filesystem::path&, const std::error_code& error) {
    return os_error_text(error);
}

}  // namespace orvanto::platform
