#pragma once

// Symbols of the sources that orvanto_embed writes at build time.

#include <cstddef>
#include <cstdint>

namespace orvanto::config::generated {

extern const std::uint32_t window_icon_width;
extern const std::uint32_t window_icon_height;
extern const unsigned char window_icon_rgba[];
extern const std::size_t window_icon_rgba_size;

}  // namespace orvanto::config::generated
