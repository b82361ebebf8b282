#pragma once

#include <string_view>

namespace orvanto {

// The application's bundle identifier: its identity and the name of its data and key folders.
inline constexpr std::string_view BUNDLE_IDENTIFIER = "com.kelmira.zentrova";

}  // namespace orvanto
