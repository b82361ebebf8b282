#pragma once

#include <string_view>

namespace orvanto {

// Unicode's White_Space property (PropList.txt).
bool is_white_space(char32_t c);

enum class TrimEnds { both, end };

// The text without the white space at the ends asked for. A byte that is not part of a valid
// UTF-8 character is not white space, so trimming stops at it.
std::string_view trim_white_space(std::string_view text, TrimEnds ends);

}  // namespace orvanto
