/*
 * Formats an error number as the generic category's message, trailing whitespace cut, followed by
 * " (os error N)"; codes from other categories keep their own message.
 */
#include "platform/os_error.h"

#include <cctype>

namespace orvanto::platform {

std::string os_error_text(int error_number) {
    std::string message = std::generic_category().message(error_number);
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.pop_back();
    return message + " (os error " + std::to_string(error_number) + ")";
}

std::string os_error_text(const std::error_code& code) {
    // On POSIX both the system and the generic category use errno numbers, so both take the errno
    // path.
    if (code.category() == std::generic_category() || code.category() == std::system_category())
        return os_error_text(code.value());
    return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

}  // namespace orvanto::platform
