#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "common/ascii.h"

namespace orvanto {
namespace {

TEST(Ascii, LowersOnlyTheAsciiLetters) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"RTMPS", "rtmps"},
        {"Socks5", "socks5"},
        {"@[`{AZaz09", "@[`{azaz09"},                // the bytes either side of A-Z and a-z stay
        {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // "Été": no byte of UTF-8 is a letter here
        {std::string("A\0B", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(ascii_lower(c.text), c.expected) << c.text;
}

TEST(Ascii, HexHasTwoLowerCaseDigitsAByteInOrder) {
    struct Case {
        std::vector<std::byte> bytes;
        std::string expected;
    };
    const Case cases[] = {
        {{}, ""},
        {{std::byte{0x00}}, "00"},
        {{std::byte{0x0f}, std::byte{0xa0}, std::byte{0xff}, std::byte{0x5c}}, "0fa0ff5c"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_encode(c.bytes), c.expected);
}

}  // namespace
}  // namespace orvanto
