#include <gtest/gtest.h>

#include <string>

#include "common/base64.h"

namespace orvanto {
namespace {

TEST(Base64, EncodesWithTheStandardAlphabetAndPaddingAndDecodesBack) {
    struct Case {
        std::string bytes, text;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {":", "Og=="},
        {"alice:s3cret", "YWxpY2U6czNjcmV0"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
        {std::string("\0\0", 2), "AAA="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_base64(c.bytes), c.text) << c.bytes;
        EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;
    }
}

TEST(Base64, DecodesOnlyTheFormItWrites) {
    const std::string refused[] = {
        "Zg", "Zg=", "Zm9vY", "=Zg=", "Z===", "Zg==Zg==", "Zm=v", "Zm9v\n", " Zm9v", "Zm9v YmFy", "Zm9_", "Zm9-",
    };
    for (const auto& text : refused) EXPECT_EQ(decode_base64(text), std::nullopt) << text;
}

}  // namespace
}  // namespace orvanto
