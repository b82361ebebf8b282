#pragma once

#include <cstddef>
#include <span>

namespace orvanto::platform {

// Fills the buffer from the operating system's random source; aborts the program if it cannot.
void fill_random(std::span<std::byte> buffer);

}  // namespace orvanto::platform
