#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace orvanto::platform {

// Per-user protection of small secrets (stream keys, proxy passwords) at rest.
// protect() gives opaque bytes that only unprotect() for the same user turns back.
Result<std::string> protect_secret(std::string_view plain);
Result<std::string> unprotect_secret(std::string_view protected_bytes);

}  // namespace orvanto::platform
