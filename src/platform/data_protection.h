#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvanto::platform {

// Per-user protection of small secrets (stream keys, proxy passwords) at rest.
// protect() gives opaque bytes that only unprotect() for the same user turns back.
Result<std::string> protect_secret(std::string_view plain);
Result<std::string> unprotect_secret(std::string_view protected_bytes);

// Told when the file holding the protection key could not be used and was moved aside so that
// a new key could be made: the key file, the copy it now is, and what was wrong with it. Secrets
// protected with the old key open again once the copy can be read. Also written to standard
// error. Called once a run at most, on the thread that first needs the key; the reporter must
// not protect or unprotect anything itself.
using KeyFileReporter = std::function<void(const std::filesystem::path& key_file, const std::filesystem::path& copy,
                                           const std::string& problem)>;
void set_key_file_reporter(KeyFileReporter reporter);

}  // namespace orvanto::platform
