#include "streaming/output_readers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace orvanto::streaming {
namespace {

using platform::UniqueFd;

// The read end of a pipe that already holds text and, unless kept open, is closed for writing.
struct FedPipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

FedPipe feed(const std::string& text, bool keep_open = false) {
    auto pipe = platform::create_pipe();
    EXPECT_TRUE(pipe.ok());
    EXPECT_TRUE(platform::write_all(pipe->write_end, text).ok());
    if (!keep_open) pipe->write_end.reset();
    return {std::move(pipe->read_end), std::move(pipe->write_end)};
}

class ProgressReader : public ::testing::Test {
protected:
    std::shared_ptr<Guarded<SessionMap>> sessions = std::make_shared<Guarded<SessionMap>>();

    void SetUp() override {
        StreamSession session;
        session.id = "s";
        session.stats.frames = 999;  // a reader never reads figures back from the session
        sessions->with([&](SessionMap& map) { map.emplace("s", session); });
    }

    SessionStats run(const std::string& text) {
        read_ffmpeg_progress(feed(text).read_end, sessions, "s");
        return sessions->with([](SessionMap& map) { return map.at("s").stats; });
    }
};

SessionStats stats(float fps, float bitrate, float time, float speed, std::uint64_t frames, std::uint64_t dropped) {
    return {fps, bitrate, time, speed, frames, dropped};
}

TEST_F(ProgressReader, BlocksBecomeFigures) {
    struct Case {
        const char* name;
        std::string text;
        SessionStats expected;
    };
    const std::string full = "frame=100\nfps=25.00\nbitrate=4500.1kbits/s\nout_time_us=4000000\ndrop_frames=2\nspeed=1.01x\n";
    const Case cases[] = {
        {"full block", full + "progress=continue\n", stats(25.0f, 4500.1f, 4.0f, 1.01f, 100, 2)},
        {"crlf line ends", "frame=7\r\nfps=30\r\nprogress=continue\r\n", stats(30, 0, 0, 0, 7, 0)},
        {"keys that never came are 0", "fps=12.5\nprogress=continue\n", stats(12.5f, 0, 0, 0, 0, 0)},
        {"nothing stored without a progress line", "frame=5\nfps=25\n", stats(0, 0, 0, 0, 999, 0)},
        {"bitrate with a leading space keeps the old one",
         "bitrate=100kbits/s\nprogress=continue\nbitrate= 773.9kbits/s\nprogress=continue\n", stats(0, 100, 0, 0, 0, 0)},
        {"N/A and junk keep the old figures",
         full + "progress=continue\nbitrate=N/A\nspeed=N/A\nfps=abc\nframe=-1\nprogress=continue\n",
         stats(25.0f, 4500.1f, 4.0f, 1.01f, 100, 2)},
        {"out_time_us forms", "out_time_us=3000000\nout_time_us=-5\nout_time_us=N/A\nprogress=continue\n",
         stats(0, 0, 3.0f, 0, 0, 0)},
        {"out_time_us with plus", "out_time_us=+4000000\nprogress=continue\n", stats(0, 0, 4.0f, 0, 0, 0)},
        {"value holding =", "fps=25\nfps=a=b\nprogress=continue\n", stats(25, 0, 0, 0, 0, 0)},
        {"lines without = and other keys ignored", "garbage\nframe\ntotal_size=1\nFPS=9\nframe=3\nprogress=continue\n",
         stats(0, 0, 0, 0, 3, 0)},
        {"largest frame count", "frame=18446744073709551615\nprogress=continue\n",
         stats(0, 0, 0, 0, 18446744073709551615ull, 0)},
        {"frame count beyond 64 bits", "frame=4\nframe=18446744073709551616\nprogress=continue\n", stats(0, 0, 0, 0, 4, 0)},
        {"1.2.3 speed fails", "speed=2x\nspeed=1.2.3x\nprogress=continue\n", stats(0, 0, 0, 2, 0, 0)},
        {"last line without line end", "frame=9\nprogress=end", stats(0, 0, 0, 0, 9, 0)},
        {"nothing after end", "frame=1\nprogress=end\nframe=2\nprogress=continue\n", stats(0, 0, 0, 0, 1, 0)},
        {"a line that is not UTF-8 is read past", "frame=1\nprogress=continue\nx=\xff\nframe=2\nprogress=continue\n",
         stats(0, 0, 0, 0, 2, 0)},
        {"a value that is not UTF-8 does not convert", "frame=1\nframe=2\xff\nfps=9\xe9\nprogress=continue\n",
         stats(0, 0, 0, 0, 1, 0)},
    };
    for (const auto& c : cases) {
        sessions->with([](SessionMap& map) { map.at("s").stats = SessionStats{.frames = 999}; });
        EXPECT_EQ(run(c.text), c.expected) << c.name;
    }
}

TEST_F(ProgressReader, EndsAtTheLastBlockWhileThePipeStaysOpen) {
    FedPipe pipe = feed("frame=3\nprogress=end\n", true);
    auto done = std::async(std::launch::async,
                           [&, fd = std::move(pipe.read_end)]() mutable { read_ffmpeg_progress(std::move(fd), sessions, "s"); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(sessions->with([](SessionMap& map) { return map.at("s").stats.frames; }), 3u);
}

TEST_F(ProgressReader, SessionThatIsGoneIsSkipped) {
    sessions->with([](SessionMap& map) { map.clear(); });
    read_ffmpeg_progress(feed("frame=3\nprogress=continue\n").read_end, sessions, "s");
    EXPECT_TRUE(sessions->with([](SessionMap& map) { return map.empty(); }));
}

// Readings of the traffic source, one per call, each a second after the one before.
TrafficSource scripted_traffic(std::vector<std::vector<platform::SocketTraffic>> readings, int& calls) {
    return [readings = std::move(readings), &calls]() -> std::optional<TrafficReading> {
        const auto at = std::chrono::steady_clock::time_point() + std::chrono::seconds(calls);
        if (static_cast<std::size_t>(calls) >= readings.size()) return std::nullopt;
        return TrafficReading{at, readings[calls++]};
    };
}

TEST_F(ProgressReader, BitrateIsMeasuredOnlyWhileFfmpegGivesNone) {
    struct Case {
        const char* name;
        std::string text;
        float bitrate;
        int readings_taken;
    };
    // 250,000 bytes a second on each of two connections: 2,000 kbit/s for each destination.
    const std::vector<std::vector<platform::SocketTraffic>> readings = {
        {{1, 0}, {2, 0}}, {{1, 250000}, {2, 250000}}, {{1, 500000}, {2, 500000}}};
    const std::string unknown = "bitrate=N/A\nprogress=continue\n";
    const Case cases[] = {
        {"ffmpeg's figure stands", "bitrate=4500.1kbits/s\nprogress=continue\n", 4500.1f, 0},
        {"measured while N/A", unknown + unknown + unknown, 2000.0f, 3},
        {"a block without a bitrate key is measured too", "frame=1\nprogress=continue\n" + unknown, 2000.0f, 2},
        {"too short a span keeps the figure", unknown, 0.0f, 1},
        {"ffmpeg's figure after measured ones", unknown + unknown + "bitrate=800kbits/s\nprogress=continue\n", 800.0f, 2},
        {"unknown traffic keeps the figure", unknown + unknown + unknown + unknown, 2000.0f, 3},
    };
    for (const auto& c : cases) {
        sessions->with([](SessionMap& map) { map.at("s").stats = SessionStats{}; });
        int calls = 0;
        read_ffmpeg_progress(feed(c.text).read_end, sessions, "s", scripted_traffic(readings, calls));
        EXPECT_FLOAT_EQ(sessions->with([](SessionMap& map) { return map.at("s").stats.bitrate_kbps; }), c.bitrate)
            << c.name;
        EXPECT_EQ(calls, c.readings_taken) << c.name;
    }
}

TEST(DestinationRate, SharesTheBytesSentAmongTheConnectionsThatSent) {
    using Connections = std::vector<platform::SocketTraffic>;
    struct Case {
        const char* name;
        std::vector<std::pair<double, Connections>> readings;  // seconds, counters
        std::optional<float> rate;                           // after the last reading
    };
    const Case cases[] = {
        {"one reading", {{0, {{1, 100}}}}, std::nullopt},
        {"under a second", {{0, {{1, 0}}}, {0.5, {{1, 1000}}}}, std::nullopt},
        {"two destinations", {{0, {{1, 0}, {2, 0}}}, {4, {{1, 1000000}, {2, 1000000}}}}, 2000.0f},
        {"a destination that sends nothing is not one", {{0, {{1, 0}, {2, 7}}}, {2, {{1, 500000}, {2, 7}}}}, 2000.0f},
        {"a closed connection drops out", {{0, {{1, 0}, {2, 0}}}, {2, {{1, 500000}}}}, 2000.0f},
        {"a new connection counts from its first reading", {{0, {{1, 0}}}, {2, {{1, 500000}, {2, 900000}}}}, 2000.0f},
        {"nothing sent", {{0, {{1, 5}}}, {2, {{1, 5}}}}, 0.0f},
        {"no connections", {{0, {}}, {2, {}}}, 0.0f},
        {"the last five seconds count",
         {{0, {{1, 0}}}, {5, {{1, 5000000}}}, {10, {{1, 5625000}}}},
         1000.0f},
    };
    for (const auto& c : cases) {
        DestinationRate rate;
        std::optional<float> last;
        for (const auto& [seconds, connections] : c.readings) {
            const auto at = std::chrono::steady_clock::time_point() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(seconds));
            last = rate.add({at, connections});
        }
        EXPECT_EQ(last, c.rate) << c.name;
    }
}

class StderrReader : public ::testing::Test {
protected:
    std::shared_ptr<Guarded<LogMap>> logs = std::make_shared<Guarded<LogMap>>();

    std::vector<std::string> run(const std::string& text, LogMask mask = {}) {
        read_ffmpeg_stderr(feed(text).read_end, logs, "s", std::move(mask));
        return logs->with([](LogMap& map) {
            auto& log = map["s"];
            return std::vector<std::string>(log.begin(), log.end());
        });
    }
};

TEST_F(StderrReader, LinesAreStrippedAtTheEndOnly) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(run("  leading kept  \r\n\n   \n\t\r\nnbsp and ideographic space\xc2\xa0\xe3\x80\x80\nlast"),
              (Lines{"  leading kept", "nbsp and ideographic space", "last"}));
}

TEST_F(StderrReader, KeepsTheNewest250Lines) {
    std::string text;
    for (int line = 1; line <= 251; ++line) text += "line " + std::to_string(line) + "\n";
    auto log = run(text);
    ASSERT_EQ(log.size(), MAX_LOG_LINES);
    EXPECT_EQ(log.front(), "line 2");
    EXPECT_EQ(log.back(), "line 251");
}

TEST_F(StderrReader, ALineThatIsNotUtf8IsDecodedAndReadingGoesOn) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(run("first\nbad \xc3\x28\n/clips/caf\xe9.mp4: Invalid data found when processing input \xe2\x80\r\nafter\n"),
              (Lines{"first", "bad \xef\xbf\xbd(", "/clips/caf\xef\xbf\xbd.mp4: Invalid data found when processing input \xef\xbf\xbd",
                     "after"}));
}

TEST_F(StderrReader, KeysInAddressesAreMasked) {
    LogMask mask;
    mask.add("rtmp://127.0.0.1:1935/live/", "n");
    auto log = run(
        "[tee @ 0x1] Slave '[f=flv:onfail=ignore]rtmp://127.0.0.1:1935/live/n': Connection refused\n"
        "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x2] moov atom not found\n",
        mask);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "[tee @ 0x1] Slave '[f=flv:onfail=ignore]rtmp://127.0.0.1:1935/live/***': Connection refused");
    EXPECT_EQ(log[1], "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x2] moov atom not found");
}

TEST(LogMask, MasksEveryFormWholeAndNothingElse) {
    LogMask mask;
    mask.add("rtmp://h/live/", "key");
    mask.add("rtmp://h/live/", "keyring");
    mask.add("rtmp_playpath=", "a\\ b", "]");
    mask.add("rtmp://h/live/", "");
    struct Case {
        std::string line, masked;
    };
    const Case cases[] = {
        {"rtmp://h/live/key: refused, rtmp://h/live/keyring: refused", "rtmp://h/live/***: refused, rtmp://h/live/***: refused"},
        {"key keyring live rtmp://h/live/", "key keyring live rtmp://h/live/"},
        {"[f=flv:onfail=ignore:rtmp_playpath=a\\ b]rtmp://h/live/", "[f=flv:onfail=ignore:rtmp_playpath=***]rtmp://h/live/"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mask.apply(c.line), c.masked) << c.line;
}

TEST(NumberForms, DecimalFloat) {
    struct Case {
        const char* text;
        std::optional<float> expected;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"25.00", 25.0f}, {"+1.5", 1.5f},     {"-2", -2.0f},    {".5", 0.5f},      {"5.", 5.0f},
        {"1e3", 1000.0f}, {"1E-2", 0.01f},    {"2.5e+1", 25.0f}, {"inf", inf},     {"-Infinity", -inf},
        {"1e50", inf},    {"1e-50", 0.0f},    {"0.1", 0.1f},    {"", std::nullopt}, {".", std::nullopt},
        {"e5", std::nullopt}, {"1e", std::nullopt}, {"1e+", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
        {"0x10", std::nullopt}, {"1.2.3", std::nullopt}, {"abc", std::nullopt}, {"1,5", std::nullopt},
        {"+", std::nullopt}, {"infinit", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_decimal_float(c.text), c.expected) << c.text;
    auto nan = parse_decimal_float("NaN");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(NumberForms, UnsignedInteger) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"0", 0},
        {"+7", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"1.0", std::nullopt},
        {" 1", std::nullopt},
        {"++1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_unsigned_integer(c.text), c.expected) << c.text;
}

TEST(NumberForms, NumericPrefix) {
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {{"2500.5kbits/s", "2500.5"}, {"1.01x", "1.01"}, {"N/A", ""}, {"1.2.3", "1.2.3"}, {" 7", ""}};
    for (const auto& c : cases) EXPECT_EQ(take_numeric_prefix(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace orvanto::streaming
