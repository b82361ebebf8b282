#include <gtest/gtest.h>

#include <string>

#include "common/utf8.h"

namespace orvanto {
namespace {

const std::string FFFD = "\xEF\xBF\xBD";

TEST(Utf8, AcceptsExactlyTheFormsOfRfc3629) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {std::string("nul\0inside", 10), true},
        {"\x7f", true},
        {"\xc2\x80", true},          // U+0080, the first two-byte character
        {"\xdf\xbf", true},          // U+07FF
        {"\xe0\xa0\x80", true},      // U+0800
        {"\xed\x9f\xbf", true},      // U+D7FF, just below the surrogates
        {"\xee\x80\x80", true},      // U+E000, just above them
        {"\xef\xbf\xbf", true},      // U+FFFF
        {"\xf0\x90\x80\x80", true},  // U+10000
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF, the last
        {"caf\xc3\xa9", true},
        {"\xc0\xaf", false},          // overlong "/"
        {"\xc1\xbf", false},          // overlong U+007F
        {"\xe0\x9f\xbf", false},      // overlong U+07FF
        {"\xf0\x8f\xbf\xbf", false},  // overlong U+FFFF
        {"\xed\xa0\x80", false},      // U+D800, a surrogate
        {"\xed\xbf\xbf", false},      // U+DFFF
        {"\xf4\x90\x80\x80", false},  // U+110000
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"\x80", false},             // a continuation byte alone
        {"\xe2\x82", false},         // cut short
        {"ok \xf0\x9f\x98", false},  // cut short at the end
        {"caf\xe9", false},          // Latin-1
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpartOnce) {
    struct Case {
        std::string bytes, text;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"a\xff"
         "b",
         "a" + FFFD + "b"},
        {"\xe2\x82", FFFD},                    // one cut-short character, one replacement
        {"\xed\xa0\x80", FFFD + FFFD + FFFD},  // a surrogate is no prefix of anything valid
        {"\xc0\xaf", FFFD + FFFD},
        {"\xf4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
        // The Unicode Standard's own example (3.9, U+FFFD substitution of maximal subparts).
        {"\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
         "a" + FFFD + FFFD + FFFD + "b" + FFFD + "c" + FFFD + FFFD + "d"},
        {"Input #0, clip-\xe9t\xe9.mp4: Invalid data", "Input #0, clip-" + FFFD + "t" + FFFD + ".mp4: Invalid data"},
    };
    for (const auto& c : cases) {
        std::string text = decode_utf8_lossy(c.bytes);
        EXPECT_EQ(text, c.text) << testing::PrintToString(c.bytes);
        EXPECT_TRUE(is_valid_utf8(text));
    }
}

// A value repeated in an error text is cut by characters, never inside one.
TEST(Utf8, AMessageShowsAtMostTheLimitOfAValuesCharacters) {
    const std::string e_acute = "\xc3\xa9";
    auto times = [](const std::string& piece, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    struct Case {
        std::string text, shown;
    };
    const Case cases[] = {
        {"", ""},
        {"short", "short"},
        {std::string(200, 'x'), std::string(200, 'x')},
        {std::string(201, 'x'), std::string(200, 'x') + "\u2026"},
        {std::string(10 * 1024 * 1024, 'x'), std::string(200, 'x') + "\u2026"},
        {times(e_acute, 200), times(e_acute, 200)},
        {times(e_acute, 201), times(e_acute, 200) + "\u2026"},
        {std::string(199, 'x') + e_acute + "y", std::string(199, 'x') + e_acute + "\u2026"},
        {std::string(201, '\xff'), std::string(200, '\xff') + "\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(shorten_for_message(c.text), c.shown) << c.text.size();
}

}  // namespace
}  // namespace orvanto
