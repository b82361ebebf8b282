#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace orvanto::config {

// The data decompressed (RFC 7932), or nothing when it is damaged, its size is not the
// expected one, or this build has no decoder.
std::optional<std::string> decompress_brotli(std::span<const unsigned char> compressed, std::size_t expected_size);

}  // namespace orvanto::config
