// The application killed at random moments while it saves: the sessions file must always be
// whole, parse, and never hold a stream key in clear.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "streaming/records_json.h"
#include "support/peer.h"

using namespace orvanto;

#ifndef SAVE_CRASH_DRIVER
#error "SAVE_CRASH_DRIVER must name the driver executable"
#endif

TEST(SaveCrash, SessionsFileIsAlwaysWholeAfterAKill) {
    test::TempDir home("orvanto-save-crash");
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    auto folder = home.path() / "data" / "app";
    auto file = folder / "sessions.json";

    std::mt19937 random(20261216);
    // Saves go through fsync, so on a busy machine one takes anything from a millisecond to a
    // few hundred; the kills spread over that range.
    std::uniform_int_distribution<int> pause_us(0, 250000);
    auto log = home.path() / "driver.log";
    int files_seen = 0;
    for (int round = 0; round < 100; ++round) {
        {
            std::filesystem::remove(log);
            test::PeerProcess driver({SAVE_CRASH_DRIVER, folder.string()}, log);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (test::read_file(log).find("ready") == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
            driver.kill();
        }
        if (!std::filesystem::exists(file)) continue;
        ++files_seen;
        std::string text = test::read_file(file);
        auto sessions = streaming::parse_sessions_file(text);
        ASSERT_TRUE(sessions.ok()) << "round " << round << ": " << sessions.error() << "\n" << text;
        EXPECT_EQ(text.find("secret-key"), std::string::npos) << "round " << round;
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), ']');
    }
    EXPECT_GT(files_seen, 10);
    // Temporary files of killed writers are cleared by the next run: at most the last one stays.
    int temporaries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++temporaries;
    }
    EXPECT_LE(temporaries, 1);
    // Nothing was ever moved aside: no kill left a damaged file behind.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().filename().string().find("damaged"), std::string::npos) << entry.path();
    }
}
