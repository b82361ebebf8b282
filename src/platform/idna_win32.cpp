#include "url/idna.h"

#include <windows.h>

#include "platform/handle_win32.h"

namespace orvanto::url {

// The system's IDNA conversion (IDNA 2008 with the transitional UTS 46 mappings on current
// Windows); it lower-cases and maps as the URL Standard asks for the domains users type.
Result<std::string> idna_to_ascii(const std::string& domain) {
    std::wstring wide = platform::win32::to_wide(domain);
    int length = ::IdnToAscii(0, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0);
    if (length <= 0) return make_error("idna");
    std::wstring ascii(static_cast<std::size_t>(length), L'\0');
    length = ::IdnToAscii(0, wide.c_str(), static_cast<int>(wide.size()), ascii.data(), length);
    if (length <= 0) return make_error("idna");
    ascii.resize(static_cast<std::size_t>(length));
    return platform::win32::to_utf8(ascii);
}

}  // namespace orvanto::url
