#pragma once

#include <string>

#include "common/result.h"

namespace orvanto::url {

// A domain (UTF-8, at least one non-ASCII label or an xn-- label) in its ASCII form, with the
// mappings of UTS 46 applied; any error, whose text nobody sees, when it has none.
Result<std::string> idna_to_ascii(const std::string& domain);

}  // namespace orvanto::url
