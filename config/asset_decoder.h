#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "config/embedded_assets.h"

namespace orvanto::config {

// The data decompressed from this build's embedded encoding, or nothing when it is damaged or its
// size is not the expected one.
std::optional<std::string> decompress_asset(std::span<const unsigned char> compressed, std::size_t expected_size);

}  // namespace orvanto::config
