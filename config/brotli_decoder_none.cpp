#include "config/brotli_decoder.h"

namespace orvanto::config {

// For targets without a brotli library (Debian has none for the Windows cross-compiler): the
// page files are not served; identity, window, access rights and icon are all there.
std::optional<std::string> decompress_brotli(std::span<const unsigned char>, std::size_t) { return std::nullopt; }

}  // namespace orvanto::config
