/*
 * Checks on this build that protect_secret and unprotect_secret round-trip texts of several
 * shapes, never leave a longer plain text visible in the sealed bytes, seal the same text
 * differently each time, and refuse altered, shortened or foreign input. The last test finds the
 * key file under the configuration folder of isolated_user(), whose static set-up points the
 * per-user folders at a temporary root before any test runs.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/isolated_user.h"

namespace orvanto::platform {
namespace {

TEST(DataProtection, RoundTripsAndHidesThePlainText) {
    // The cases cover an empty text, a 5000-byte text and a text with an embedded zero byte; that
    // last one needs the explicit length 11, or the std::string constructor would stop at the
    // zero.
    for (std::string plain : {std::string(), std::string("live_9f8e7d6c5b4a"), std::string(5000, 'x'),
                              std::string("caf\xC3\xA9\0bytes", 11)}) {
        auto sealed = protect_secret(plain);
        ASSERT_TRUE(sealed.ok()) << sealed.error();
        // Texts of four bytes or fewer could turn up in the sealed bytes by chance, so only longer
        // ones are searched for.
        if (plain.size() > 4) {
            EXPECT_EQ(sealed.value().find(plain), std::string::npos);
        }
        auto opened = unprotect_secret(sealed.value());
        ASSERT_TRUE(opened.ok()) << opened.error();
        EXPECT_EQ(opened.value(), plain);
    }
}

TEST(DataProtection, SameTextProtectsDifferentlyEachTime) {
    EXPECT_NE(protect_secret("key").value(), protect_secret("key").value());
}

TEST(DataProtection, RejectsAlteredOrForeignData) {
    std::string sealed = protect_secret("stream key").value();
    std::vector<std::string> bad;
    // Flipping bit 0x40 at the first, second, an inner and the last byte means damage at the head,
    // body and tail must each be caught; the sealed text must be longer than 30 bytes for position
    // 30 to exist.
    for (std::size_t position : {std::size_t{0}, std::size_t{1}, std::size_t{30}, sealed.size() - 1}) {
        std::string altered = sealed;
        altered[position] = static_cast<char>(altered[position] ^ 0x40);
        bad.push_back(altered);
    }
    // Dropping only the final byte must fail too, rather than yield a shorter plain text.
    bad.push_back(sealed.substr(0, sealed.size() - 1));
    bad.push_back("");
    bad.push_back(std::string(60, '\x01'));  // right version, sealed with some other key
    for (const auto& data : bad) EXPECT_FALSE(unprotect_secret(data).ok());
}

TEST(DataProtection, KeyFileIsPrivateAndOutsideTheDataFolder) {
    ASSERT_TRUE(protect_secret("x").ok());
    auto folder = test::isolated_user().config_home() / "com.kelmira.zentrova";
    auto key_file = folder / "secrets.key";
    struct stat file_info {};
    ASSERT_EQ(::stat(key_file.c_str(), &file_info), 0) << key_file;
    // Only owner read and write may be set on the key file, while for the folder only the absence
    // of group and other bits is checked.
    EXPECT_EQ(file_info.st_mode & 0777, 0600u);
    struct stat folder_info {};
    ASSERT_EQ(::stat(folder.c_str(), &folder_info), 0);
    EXPECT_EQ(folder_info.st_mode & 0077, 0u);
    EXPECT_FALSE(std::filesystem::exists(test::isolated_user().data_home() / "com.kelmira.zentrova" / "secrets.key"));
}

}  // namespace
}  // namespace orvanto::platform
