#include "platform/os_error.h"

#include "platform/handle_win32.h"

namespace orvanto::platform {

std::string os_error_text(int error_number) { return win32::error_text(static_cast<DWORD>(error_number)); }

// The C++ library's system category holds Win32 codes here; its generic one, errno values
// (std::thread reports EAGAIN that way), which FormatMessage would misread.
std::string os_error_text(const std::error_code& code) {
    if (code.category() == std::system_category()) return win32::error_text(static_cast<DWORD>(code.value()));
    std::string message = code.message();
    while (!message.empty() && (message.back() == ' ' || message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    return message + " (os error " + std::to_string(code.value()) + ")";
}

}  // namespace orvanto::platform
