#pragma once

#include <string>
#include <system_error>

namespace orvanto::platform {

// The operating system's message for an error number, then " (os error " + number + ")".
std::string os_error_text(int error_number);
// The same for an error the C++ library reported, whichever numbering its category uses.
std::string os_error_text(const std::error_code& code);

}  // namespace orvanto::platform
