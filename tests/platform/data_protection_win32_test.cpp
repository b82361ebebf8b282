/*
 * Repeats the round-trip, uniqueness and tamper checks against the Windows build, whose sealed
 * form differs from the Linux one. Besides altered and truncated input, it requires that input
 * shaped like the Linux build's output is refused rather than read.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>

namespace orvanto::platform {
namespace {

TEST(Win32DataProtection, RoundTripsAndHidesThePlainText) {
    for (std::string plain : {std::string(), std::string("live_9f8e7d6c5b4a"), std::string(5000, 'x'),
                              std::string("caf\xC3\xA9\0bytes", 11)}) {
        auto sealed = protect_secret(plain);
        ASSERT_TRUE(sealed.ok()) << sealed.error();
        if (plain.size() > 4) {
            EXPECT_EQ(sealed.value().find(plain), std::string::npos);
        }
        auto opened = unprotect_secret(sealed.value());
        ASSERT_TRUE(opened.ok()) << opened.error();
        EXPECT_EQ(opened.value(), plain);
    }
    EXPECT_NE(protect_secret("key").value(), protect_secret("key").value());
}

TEST(Win32DataProtection, RefusesDamagedAndForeignData) {
    std::string sealed = protect_secret("stream key").value();
    std::vector<std::string> bad;
    // Positions 0, size minus 20 and size minus 1 probe the start, a byte near the end and the
    // last byte, so the sealed text must be at least 20 bytes long.
    for (std::size_t position : {std::size_t{0}, sealed.size() - 20, sealed.size() - 1}) {
        std::string altered = sealed;
        altered[position] = static_cast<char>(altered[position] ^ 0x40);
        bad.push_back(altered);
    }
    bad.push_back(sealed.substr(0, sealed.size() - 1));
    bad.push_back("");
    // A single byte with nothing after it must be refused.
    bad.push_back(std::string(1, '\x02'));
    // The Linux build's form (version 1, nonce, ciphertext).
    bad.push_back(std::string(1, '\x01') + std::string(60, 'k'));
    // The index streamed into a failure names the entry that was wrongly accepted.
    for (std::size_t index = 0; index < bad.size(); ++index) EXPECT_FALSE(unprotect_secret(bad[index]).ok()) << index;
}

}  // namespace
}  // namespace orvanto::platform
