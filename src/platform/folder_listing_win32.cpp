#include "platform/folder_listing.h"

#include "platform/handle_win32.h"
#include "platform/process.h"

namespace orvanto::platform {

// The C runtime's listing reports errno values, mapped from the system's code with its detail
// lost, so the folder is opened once more the system's own way to learn that code.
std::string folder_listing_error_text(const std::filesystem::path& folder, const std::error_code& error) {
    std::wstring pattern = folder.native();
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW entry;
    HANDLE listing = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (listing == INVALID_HANDLE_VALUE) return win32::last_error_text();
    // It can be listed now: all that is left is what the C runtime said.
    ::FindClose(listing);
    return os_error_text(error);
}

}  // namespace orvanto::platform
