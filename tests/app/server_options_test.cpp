#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/server_options.h"
#include "support/peer.h"

namespace orvanto::app {
namespace {

Result<ServerOptions> parse(std::vector<std::string_view> arguments) { return parse_server_options(arguments); }

TEST(ServerOptions, ReadsPortHelpAndNewSecret) {
    struct Case {
        std::vector<std::string_view> arguments;
        std::uint16_t port;
        bool new_secret;
        bool help;
    };
    const Case cases[] = {
        {{}, 8977, false, false},
        {{"--port", "9000"}, 9000, false, false},
        {{"--port=65535"}, 65535, false, false},
        {{"--port", "0"}, 0, false, false},
        {{"--new-secret", "--port", "1"}, 1, true, false},
        {{"--help"}, 8977, false, true},
        {{"-h", "--new-secret"}, 8977, true, true},
    };
    for (const auto& c : cases) {
        auto options = parse(c.arguments);
        ASSERT_TRUE(options) << options.error();
        EXPECT_EQ(options->port, c.port);
        EXPECT_EQ(options->new_secret, c.new_secret);
        EXPECT_EQ(options->help, c.help);
    }
}

TEST(ServerOptions, RefusesWhatItDoesNotKnowWithOneLine) {
    const std::string port_wanted = "--port wants a port number from 1 to 65535 (0: any free one)";
    struct Case {
        std::vector<std::string_view> arguments;
        std::string error;
    };
    const Case cases[] = {
        {{"--port"}, port_wanted},
        {{"--port", "65536"}, port_wanted + ", not \"65536\""},
        {{"--port", "-1"}, port_wanted + ", not \"-1\""},
        {{"--port", "80x"}, port_wanted + ", not \"80x\""},
        {{"--port", ""}, port_wanted + ", not \"\""},
        {{"--port="}, port_wanted + ", not \"\""},
        {{"--port", " 80"}, port_wanted + ", not \" 80\""},
        {{"--verbose"}, "unknown option \"--verbose\""},
        {{"8977"}, "unknown option \"8977\""},
        {{"--help", "--bogus"}, "unknown option \"--bogus\""},
    };
    for (const auto& c : cases) {
        auto options = parse(c.arguments);
        ASSERT_FALSE(options) << c.error;
        EXPECT_EQ(options.error(), c.error);
    }
    EXPECT_NE(server_usage().find("--port N"), std::string::npos);
}

TEST(ServerOptions, ThePageSecretIsKeptAcrossStartsReadableByItsUserAlone) {
    test::TempDir dir;
    const auto file = dir.path() / "config" / "page-secret";
    auto first = load_or_make_page_secret(file, false);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(is_usable_page_secret(*first));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_EQ(load_or_make_page_secret(file, false).value(), *first);
    auto renewed = load_or_make_page_secret(file, true);
    ASSERT_TRUE(renewed);
    EXPECT_NE(*renewed, *first);
    EXPECT_EQ(load_or_make_page_secret(file, false).value(), *renewed);

    // One that would not travel in an address as it stands, or too short to guess at, is replaced.
    for (const char* kept :
         {"", "short", "has a blank in it but is long enough to pass", "#fragment-0123456789abcdefghijklmno"}) {
        std::ofstream(file) << kept;
        auto replaced = load_or_make_page_secret(file, false);
        ASSERT_TRUE(replaced);
        EXPECT_NE(*replaced, kept);
        EXPECT_TRUE(is_usable_page_secret(*replaced)) << *replaced;
    }
    const std::string own = "Own_secret-of-the-user-0123456789";
    std::ofstream(file) << own << "\n";
    EXPECT_EQ(load_or_make_page_secret(file, false).value(), own);
}

}  // namespace
}  // namespace orvanto::app
