#include <gtest/gtest.h>

#include <string>

#include "common/white_space.h"

namespace orvanto {
namespace {

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtTheEndsAskedFor) {
    struct Case {
        std::string text;
        TrimEnds ends;
        std::string expected;
    };
    const std::string ideographic = "\xe3\x80\x80", no_break = "\xc2\xa0", line_separator = "\xe2\x80\xa8";
    const Case cases[] = {
        {"", TrimEnds::both, ""},
        {" \t\r\n", TrimEnds::both, ""},
        {"  name \t", TrimEnds::both, "name"},
        {"  line \r\n", TrimEnds::end, "  line"},
        {ideographic + "name" + no_break + line_separator, TrimEnds::both, "name"},
        {"a b", TrimEnds::both, "a b"},
        {"\xc2\x85"
         "x\x0b\x0c",
         TrimEnds::both, "x"},                               // U+0085 and the vertical controls
        {"x\xe2\x80\x8b", TrimEnds::both, "x\xe2\x80\x8b"},  // U+200B is not white space
        {"x\xef\xbb\xbf", TrimEnds::both, "x\xef\xbb\xbf"},  // nor is U+FEFF
        {"\xf0\x9f\x98\x80 ", TrimEnds::end, "\xf0\x9f\x98\x80"},
        // Bytes that are no character stop the trimming, even where they would read as white
        // space if decoded loosely (an overlong space, a lone continuation byte).
        {"x \xc0\xa0", TrimEnds::end, "x \xc0\xa0"},
        {"\xc0\xa0x", TrimEnds::both, "\xc0\xa0x"},
        {"x\xa0", TrimEnds::end, "x\xa0"},
        {"x \xe3\x80", TrimEnds::end, "x \xe3\x80"},
        {"x\xe3\xc0\x80", TrimEnds::end, "x\xe3\xc0\x80"},
        {"x\x80\x80\x80\x80 ", TrimEnds::end, "x\x80\x80\x80\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_white_space(c.text, c.ends), c.expected) << testing::PrintToString(c.text);
    }
}

}  // namespace
}  // namespace orvanto
