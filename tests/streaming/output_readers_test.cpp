/*
 * Tests the readers that turn ffmpeg's output into session state. read_ffmpeg_progress parses
 * key=value progress blocks from a pipe into SessionStats, falling back to a DestinationRate
 * measured from socket traffic when ffmpeg gives no bitrate; read_ffmpeg_stderr keeps stripped,
 * masked log lines and, through TeeFailureReader, names failed destinations. Both write into maps
 * shared through Guarded::with, and a RunWatch ties them to one run: when its process_id is not
 * the session's run_process_id, the progress reader leaves the session alone and the stderr reader
 * only logs. The number parsers they rely on are tested last.
 */
#include "streaming/output_readers.h"
#include "streaming/records_json.h"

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
    // Closing the write end lets the reader see end of input and return; with keep_open the reader
    // can only stop on its own, as at a progress=end line.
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
        // Each test starts with one session keyed "s", the id both readers are handed.
        sessions->with([&](SessionMap& map) { map.emplace("s", session); });
    }

    // A watch of no run in particular.
    RunWatch any_run() const {
        RunWatch watch;
        watch.sessions = sessions;
        return watch;
    }

    SessionStats run(const std::string& text) {
        // The pipe is fed and closed before the call, so the reader runs through the whole text on
        // this thread and the figures can be read straight after.
        read_ffmpeg_progress(feed(text).read_end, "s", any_run());
        return sessions->with([](SessionMap& map) { return map.at("s").stats; });
    }
};

// Fields in declaration order: fps, bitrate in kbit/s, time in seconds, speed, frames, dropped
// frames.
SessionStats stats(float fps, float bitrate, float time, float speed, std::uint64_t frames, std::uint64_t dropped) {
    return {fps, bitrate, time, speed, frames, dropped};
}

TEST_F(ProgressReader, BlocksBecomeFigures) {
    struct Case {
        const char* name;
        std::string text;
        SessionStats expected;
    };
    const std::string full =
        "frame=100\nfps=25.00\nbitrate=4500.1kbits/s\nout_time_us=4000000\ndrop_frames=2\nspeed=1.01x\n";
    // Worked from the full block: out_time_us 4000000 is 4.0 seconds, and "4500.1kbits/s" and
    // "1.01x" keep only their numeric prefix. Each block stores the reader's own figures, which
    // start at zero, so a key that never came shows 0 rather than the session's 999 frames, and a
    // value that fails to parse keeps the figure from the block before. The 999 stays only where
    // no progress line came.
    const Case cases[] = {
        {"full block", full + "progress=continue\n", stats(25.0f, 4500.1f, 4.0f, 1.01f, 100, 2)},
        {"crlf line ends", "frame=7\r\nfps=30\r\nprogress=continue\r\n", stats(30, 0, 0, 0, 7, 0)},
        {"keys that never came are 0", "fps=12.5\nprogress=continue\n", stats(12.5f, 0, 0, 0, 0, 0)},
        {"nothing stored without a progress line", "frame=5\nfps=25\n", stats(0, 0, 0, 0, 999, 0)},
        {"bitrate with a leading space keeps the old one",
         "bitrate=100kbits/s\nprogress=continue\nbitrate= 773.9kbits/s\nprogress=continue\n",
         stats(0, 100, 0, 0, 0, 0)},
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
        {"frame count beyond 64 bits", "frame=4\nframe=18446744073709551616\nprogress=continue\n",
         stats(0, 0, 0, 0, 4, 0)},
        {"1.2.3 speed fails", "speed=2x\nspeed=1.2.3x\nprogress=continue\n", stats(0, 0, 0, 2, 0, 0)},
        {"last line without line end", "frame=9\nprogress=end", stats(0, 0, 0, 0, 9, 0)},
        {"nothing after end", "frame=1\nprogress=end\nframe=2\nprogress=continue\n", stats(0, 0, 0, 0, 1, 0)},
        {"a line that is not UTF-8 is read past", "frame=1\nprogress=continue\nx=\xff\nframe=2\nprogress=continue\n",
         stats(0, 0, 0, 0, 2, 0)},
        {"a value that is not UTF-8 does not convert", "frame=1\nframe=2\xff\nfps=9\xe9\nprogress=continue\n",
         stats(0, 0, 0, 0, 1, 0)},
    };
    for (const auto& c : cases) {
        // Reset before each case so a case whose figures are never stored still shows 999 frames.
        sessions->with([](SessionMap& map) { map.at("s").stats = SessionStats{.frames = 999}; });
        EXPECT_EQ(run(c.text), c.expected) << c.name;
    }
}

TEST_F(ProgressReader, EndsAtTheLastBlockWhileThePipeStaysOpen) {
    FedPipe pipe = feed("frame=3\nprogress=end\n", true);
    // Run on its own thread so a reader that waited for the open pipe to close shows as a timeout
    // instead of a hung test.
    auto done = std::async(std::launch::async, [&, fd = std::move(pipe.read_end)]() mutable {
        read_ffmpeg_progress(std::move(fd), "s", any_run());
    });
    // Five seconds is only a bound; the reader is expected back right after progress=end.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(sessions->with([](SessionMap& map) { return map.at("s").stats.frames; }), 3u);
}

TEST_F(ProgressReader, SessionThatIsGoneIsSkipped) {
    // With the session removed, the block is dropped and no entry is made again under "s".
    sessions->with([](SessionMap& map) { map.clear(); });
    read_ffmpeg_progress(feed("frame=3\nprogress=continue\n").read_end, "s", any_run());
    EXPECT_TRUE(sessions->with([](SessionMap& map) { return map.empty(); }));
}

// Readings of the traffic source, one per call, each a second after the one before.
TrafficSource scripted_traffic(std::vector<std::vector<platform::SocketTraffic>> readings, int& calls) {
    // Reading n is stamped n seconds after the clock's epoch and advances calls; once the list
    // runs out each call returns nothing and calls stops growing.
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
    // readings_taken shows a reading is made only for a block lacking ffmpeg's figure. One reading
    // alone gives no rate; two a second apart give 250,000 bytes on each of two connections, times
    // 8 over 1000, 2000 kbit/s. Once the readings run out the last measured figure stays.
    const Case cases[] = {
        {"ffmpeg's figure stands", "bitrate=4500.1kbits/s\nprogress=continue\n", 4500.1f, 0},
        {"measured while N/A", unknown + unknown + unknown, 2000.0f, 3},
        {"a block without a bitrate key is measured too", "frame=1\nprogress=continue\n" + unknown, 2000.0f, 2},
        {"too short a span keeps the figure", unknown, 0.0f, 1},
        {"ffmpeg's figure after measured ones", unknown + unknown + "bitrate=800kbits/s\nprogress=continue\n", 800.0f,
         2},
        {"unknown traffic keeps the figure", unknown + unknown + unknown + unknown, 2000.0f, 3},
    };
    for (const auto& c : cases) {
        // Zeroed figures, so a case that never gets a rate shows 0.
        sessions->with([](SessionMap& map) { map.at("s").stats = SessionStats{}; });
        int calls = 0;
        read_ffmpeg_progress(feed(c.text).read_end, "s", any_run(), scripted_traffic(readings, calls));
        EXPECT_FLOAT_EQ(sessions->with([](SessionMap& map) { return map.at("s").stats.bitrate_kbps; }), c.bitrate)
            << c.name;
        EXPECT_EQ(calls, c.readings_taken) << c.name;
    }
}

// Windows never lets the connections be read: the figure is then unknown (null to the page),
// not a measured 0, unless ffmpeg gives one.
TEST_F(ProgressReader, BitrateIsUnknownWhereTheConnectionsCannotBeRead) {
    const std::string unknown = "bitrate=N/A\nprogress=continue\n";
    struct Case {
        const char* name;
        std::string text;
        std::optional<float> bitrate;  // nothing: unknown
    };
    const Case cases[] = {
        {"never readable", unknown + unknown, std::nullopt},
        {"ffmpeg's figure stands", "bitrate=800kbits/s\nprogress=continue\n" + unknown, 800.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sessions->with([](SessionMap& map) { map.at("s").stats = SessionStats{}; });
        int calls = 0;
        read_ffmpeg_progress(feed(c.text).read_end, "s", any_run(), scripted_traffic({}, calls));
        // The session is copied out so its record is built without holding the lock.
        StreamSession session = sessions->with([](SessionMap& map) { return map.at("s"); });
        auto record = encode_stream_session(session);
        ASSERT_TRUE(record.ok()) << record.error();
        if (c.bitrate) {
            EXPECT_FLOAT_EQ(session.stats.bitrate_kbps, *c.bitrate);
        } else {
            // An unknown figure is kept as NaN in the session and written as JSON null in the
            // record.
            EXPECT_TRUE(std::isnan(session.stats.bitrate_kbps)) << session.stats.bitrate_kbps;
            EXPECT_TRUE(record.value()["stats"]["bitrate_kbps"].is_null()) << record.value().dump();
        }
    }
}

TEST(DestinationRate, SharesTheBytesSentAmongTheConnectionsThatSent) {
    using Connections = std::vector<platform::SocketTraffic>;
    struct Case {
        const char* name;
        std::vector<std::pair<double, Connections>> readings;  // seconds, counters
        std::optional<float> rate;                             // after the last reading
    };
    // Rate is bytes sent per second, shared among connections whose counters grew, times 8 over
    // 1000. Two destinations: 2,000,000 bytes over 4 seconds across 2 is 250,000 bytes a second
    // each, 2000 kbit/s. A connection first seen in a reading adds nothing until its next one. In
    // the last case only 5 to 10 seconds counts: 625,000 bytes over 5 seconds is 1000 kbit/s,
    // where the whole 10 seconds would give 4500. Half a second gives no rate.
    const Case cases[] = {
        {"one reading", {{0, {{1, 100}}}}, std::nullopt},
        {"under a second", {{0, {{1, 0}}}, {0.5, {{1, 1000}}}}, std::nullopt},
        {"two destinations", {{0, {{1, 0}, {2, 0}}}, {4, {{1, 1000000}, {2, 1000000}}}}, 2000.0f},
        {"a destination that sends nothing is not one", {{0, {{1, 0}, {2, 7}}}, {2, {{1, 500000}, {2, 7}}}}, 2000.0f},
        {"a closed connection drops out", {{0, {{1, 0}, {2, 0}}}, {2, {{1, 500000}}}}, 2000.0f},
        {"a new connection counts from its first reading", {{0, {{1, 0}}}, {2, {{1, 500000}, {2, 900000}}}}, 2000.0f},
        {"nothing sent", {{0, {{1, 5}}}, {2, {{1, 5}}}}, 0.0f},
        {"no connections", {{0, {}}, {2, {}}}, 0.0f},
        {"the last five seconds count", {{0, {{1, 0}}}, {5, {{1, 5000000}}}, {10, {{1, 5625000}}}}, 1000.0f},
    };
    for (const auto& c : cases) {
        DestinationRate rate;
        std::optional<float> last;
        for (const auto& [seconds, connections] : c.readings) {
            // Fractional seconds become the steady clock's own ticks so 0.5 stays half a second.
            const auto at =
                std::chrono::steady_clock::time_point() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
            last = rate.add({at, connections});
        }
        EXPECT_EQ(last, c.rate) << c.name;
    }
}

class StderrReader : public ::testing::Test {
protected:
    std::shared_ptr<Guarded<LogMap>> logs = std::make_shared<Guarded<LogMap>>();

    std::vector<std::string> run(const std::string& text, LogMask mask = {}) {
        RunWatch watch;
        watch.logs = logs;
        read_ffmpeg_stderr(feed(text).read_end, "s", std::move(mask), watch);
        return logs->with([](LogMap& map) {
            // operator[] makes an empty log for "s" when the reader stored none, so a run with no
            // lines gives an empty list.
            auto& log = map["s"];
            return std::vector<std::string>(log.begin(), log.end());
        });
    }
};

TEST_F(StderrReader, LinesAreStrippedAtTheEndOnly) {
    using Lines = std::vector<std::string>;
    // Trailing spaces, tabs, carriage returns and Unicode spaces such as the no-break and
    // ideographic ones are cut, lines left empty are dropped, leading spaces stay and the last
    // line needs no line end.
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
    // Each bad sequence, including one cut short before the line end, becomes the replacement
    // character U+FFFD, whose UTF-8 form is EF BF BD.
    EXPECT_EQ(
        run("first\nbad \xc3\x28\n/clips/caf\xe9.mp4: Invalid data found when processing input \xe2\x80\r\nafter\n"),
        (Lines{"first", "bad \xef\xbf\xbd(",
               "/clips/caf\xef\xbf\xbd.mp4: Invalid data found when processing input \xef\xbf\xbd", "after"}));
}

TEST_F(StderrReader, KeysInAddressesAreMasked) {
    LogMask mask;
    // The key after the given address is shown as ***; a line holding neither is left as it is.
    mask.add("rtmp://127.0.0.1:1935/live/", "n");
    auto log =
        run("[tee @ 0x1] Slave '[f=flv:onfail=ignore]rtmp://127.0.0.1:1935/live/n': Connection refused\n"
            "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x2] moov atom not found\n",
            mask);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "[tee @ 0x1] Slave '[f=flv:onfail=ignore]rtmp://127.0.0.1:1935/live/***': Connection refused");
    EXPECT_EQ(log[1], "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x2] moov atom not found");
}

// The tee's lines as ffmpeg writes them, for a tee of two entries.
TEST(TeeFailureReader, NamesEachFailedDestinationOnce) {
    // The second entry holds "': " itself, so the failed entry in a tee line must be matched whole
    // to find index 1.
    const std::vector<std::string> entries = {"[f=flv:onfail=ignore]rtmp://127.0.0.1:1/live/a",
                                              "[f=flv:onfail=ignore]rtmp://127.0.0.1:2/live/b': c"};
    struct Told {
        std::size_t index;
        std::string reason;
        std::size_t left;
        bool operator==(const Told&) const = default;
    };
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<Told> told;
    };
    // A failure the tee tells twice counts once; left is how many destinations go on. After "All
    // tee outputs failed." the ones still going fail too, with a reason from a later ffmpeg line
    // such as the av_interleaved_write_frame one, not the flv header lines, or "failed" from
    // finish() when none comes. Muxer numbers beyond the list, entries not in it and lines without
    // the tee's prefix are ignored.
    const Case cases[] = {
        {"one that cannot be opened, told twice",
         {"[tee @ 0x1] Slave '" + entries[0] + "': error opening: Connection refused",
          "[tee @ 0x1] Slave muxer #0 failed: Connection refused, continuing with 1/2 slaves."},
         {{0, "Connection refused", 1}}},
        {"one that drops during the run",
         {"[flv @ 0x2] Failed to update header with correct duration.",
          "[tee @ 0x1] Slave muxer #1 failed: Broken pipe, continuing with 1/2 slaves."},
         {{1, "Broken pipe", 1}}},
        {"both at the start, the last by its entry (which holds \"': \")",
         {"[tee @ 0x1] Slave muxer #0 failed: Input/output error, continuing with 1/2 slaves.",
          "[tee @ 0x1] Slave '" + entries[1] + "': error opening: Connection refused",
          "[tee @ 0x1] All tee outputs failed.",
          "Could not write header for output file #0 (incorrect codec parameters ?): Connection refused"},
         {{0, "Input/output error", 1}, {1, "Connection refused", 0}}},
        {"the last during the run, its reason on ffmpeg's next line",
         {"[tee @ 0x1] Slave muxer #1 failed: Broken pipe, continuing with 1/2 slaves.",
          "[flv @ 0x2] Failed to update header with correct filesize.", "[tee @ 0x1] All tee outputs failed.",
          "[flv @ 0x3] Failed to update header with correct duration.", "av_interleaved_write_frame(): Broken pipe"},
         {{1, "Broken pipe", 1}, {0, "Broken pipe", 0}}},
        {"the last with no reason before the end",
         {"[tee @ 0x1] Slave muxer #0 failed: Broken pipe, continuing with 1/2 slaves.",
          "[tee @ 0x1] All tee outputs failed."},
         {{0, "Broken pipe", 1}, {1, "failed", 0}}},
        {"other lines and numbers beyond the list",
         {"[tee @ 0x1] Slave muxer #7 failed: Broken pipe, continuing with 1/2 slaves.",
          "[tee @ 0x1] Slave 'rtmp://elsewhere/x': error opening: Connection refused", "Slave muxer #0 failed: x",
          "[rtmp @ 0x4] Server error: Already publishing"},
         {}},
    };
    for (const auto& c : cases) {
        // A fresh reader per case, since it remembers which destinations have failed.
        TeeFailureReader reader(entries);
        std::vector<Told> told;
        auto keep = [&](std::vector<TeeFailure> failures) {
            for (auto& failure : failures) told.push_back({failure.index, failure.reason, failure.left});
        };
        for (const auto& line : c.lines) keep(reader.read(line));
        // finish() is called once the lines run out, as at the end of the stream, so a pending
        // last failure is told.
        keep(reader.finish());
        EXPECT_EQ(told.size(), c.told.size()) << c.name;
        EXPECT_TRUE(told == c.told) << c.name;
    }
}

// Readers of a run that is no longer the session's current one change nothing in it.
TEST_F(ProgressReader, AnEarlierRunChangesNothing) {
    sessions->with([](SessionMap& map) {
        // The session's current run is process 200; the first watch names 100.
        map.at("s").run_process_id = 200;
        map.at("s").status = StreamStatus::starting();
    });
    RunWatch earlier = any_run();
    earlier.process_id = 100;
    read_ffmpeg_progress(feed("frame=5\nout_time_us=200000\nprogress=continue\n").read_end, "s", earlier);
    auto session = sessions->with([](SessionMap& map) { return map.at("s"); });
    EXPECT_EQ(session.stats.frames, 999u);
    EXPECT_EQ(session.status, StreamStatus::starting());

    RunWatch current = earlier;
    current.process_id = 200;
    read_ffmpeg_progress(feed("frame=5\nprogress=continue\n").read_end, "s", current);
    session = sessions->with([](SessionMap& map) { return map.at("s"); });
    EXPECT_EQ(session.stats.frames, 5u);
    // The first block of the current run stores its figures and moves the session from Starting to
    // Streaming.
    EXPECT_EQ(session.status, StreamStatus::streaming());
}

// Turning Streaming is told once, after the lock is let go (the tray then counts the sessions);
// blocks after it, and a run that is no longer current, tell nothing.
TEST_F(ProgressReader, TurningStreamingIsToldOnceWithNoLockHeld) {
    sessions->with([](SessionMap& map) {
        map.at("s").run_process_id = 200;
        map.at("s").status = StreamStatus::starting();
    });
    std::vector<StreamStatus> told;
    RunWatch watch = any_run();
    watch.process_id = 100;
    // The callback reads the session through the lock, so it can only run once the reader has let
    // it go, and it sees the status already set to Streaming.
    watch.on_streaming = [&] { told.push_back(sessions->with([](SessionMap& map) { return map.at("s").status; })); };
    read_ffmpeg_progress(feed("frame=5\nprogress=continue\n").read_end, "s", watch);
    EXPECT_TRUE(told.empty());

    watch.process_id = 200;
    // Three blocks of the current run give one call: only the change to Streaming is told.
    read_ffmpeg_progress(
        feed("frame=0\nprogress=continue\nframe=5\nprogress=continue\nframe=9\nprogress=continue\n").read_end, "s",
        watch);
    EXPECT_EQ(told, std::vector<StreamStatus>{StreamStatus::streaming()});
}

// Blocks that keep coming while nothing more is sent are a stall too.
TEST_F(ProgressReader, BlocksWithoutOutputEndTheRunAtTheLimit) {
    // A long sleep stands in the process map; only the stall check can end it within the test.
    auto child = platform::spawn_process({"sleep", {"3600"}});
    ASSERT_TRUE(child.ok()) << child.error();
    const int pid = child->pid();
    RunWatch watch = any_run();
    watch.process_id = pid;
    watch.processes = std::make_shared<Guarded<ProcessMap>>();
    watch.logs = std::make_shared<Guarded<LogMap>>();
    // Blocks come every 20 ms but frame stays at 3, so after 200 ms the run counts as stalled and
    // its process is ended.
    watch.stall_limit = std::chrono::milliseconds(200);
    watch.processes->with([&](ProcessMap& map) { map.emplace("s", std::move(*child)); });
    sessions->with([&](SessionMap& map) {
        map.at("s").run_process_id = pid;
        map.at("s").auto_reconnect = false;
    });
    auto pipe = platform::create_pipe();
    ASSERT_TRUE(pipe.ok());
    std::thread reader(
        [&, fd = std::move(pipe->read_end)]() mutable { read_ffmpeg_progress(std::move(fd), "s", watch); });
    auto ended = [&] {
        return watch.processes->with([](ProcessMap& map) {
            auto state = map.at("s").try_wait();
            return state.ok() && state->has_value();
        });
    };
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(platform::write_all(pipe->write_end, "frame=3\nprogress=continue\n").ok());
    // Keep feeding until the child has exited or 20 seconds pass; try_wait holding a value means
    // it has.
    while (!ended() && std::chrono::steady_clock::now() - began < std::chrono::seconds(20)) {
        ASSERT_TRUE(platform::write_all(pipe->write_end, "frame=3\nprogress=continue\n").ok());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Closing the write end lets the reader return so the thread can be joined.
    pipe->write_end.reset();
    reader.join();
    EXPECT_TRUE(ended()) << "the run was not ended";
    // The end must not come before the limit.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(200));
    auto lines =
        watch.logs->with([](LogMap& map) { return std::vector<std::string>(map["s"].begin(), map["s"].end()); });
    EXPECT_EQ(lines, std::vector<std::string>{"no output for 200 ms: ending ffmpeg"});
    EXPECT_EQ(sessions->with([](SessionMap& map) { return map.at("s").run_trouble; }), "no output for 200 ms");
}

// A failed destination of the current run is named in the log and kept in the session; one of
// an earlier run is named in the log only.
TEST_F(StderrReader, FailedDestinationsOfTheCurrentRunReachTheSession) {
    // Kept apart from the fixture's logs so the session's failures can be checked separately from
    // the lines.
    auto sessions = std::make_shared<Guarded<SessionMap>>();
    StreamSession session;
    session.id = "s";
    session.run_process_id = 7;
    sessions->with([&](SessionMap& map) { map.emplace("s", session); });
    RunWatch watch;
    watch.sessions = sessions;
    watch.logs = logs;
    // Each destination is an id, the label used in log lines and the tee entry as ffmpeg names it;
    // the second's label already shows its key masked.
    watch.destinations = {{"first", "Twitch", "[f=flv:onfail=ignore]rtmp://t/app/key1"},
                          {"second", "rtmp://c/live/***", "[f=flv:onfail=ignore]rtmp://c/live/key2"}};
    LogMask mask;
    mask.add("rtmp://c/live/", "key2");
    const std::string text =
        "[tee @ 0x1] Slave muxer #0 failed: Broken pipe, continuing with 1/2 slaves.\n"
        "[tee @ 0x1] Slave '[f=flv:onfail=ignore]rtmp://c/live/key2': error opening: I/O error\n";
    // Run 7 is the session's current run, run 8 is not; both log the same four lines, each failure
    // named by label with its reason and how many destinations are left.
    for (int run : {7, 8}) {
        watch.process_id = run;
        logs->with([](LogMap& map) { map.clear(); });
        read_ffmpeg_stderr(feed(text).read_end, "s", mask, watch);
        auto lines = logs->with([](LogMap& map) { return std::vector<std::string>(map["s"].begin(), map["s"].end()); });
        ASSERT_EQ(lines.size(), 4u) << run;
        EXPECT_EQ(lines[1], "destination Twitch failed: Broken pipe; 1 destination goes on");
        EXPECT_EQ(lines[2], "[tee @ 0x1] Slave '[f=flv:onfail=ignore]rtmp://c/live/***': error opening: I/O error");
        EXPECT_EQ(lines[3], "destination rtmp://c/live/*** failed: I/O error; no destination is left");
    }
    auto kept = sessions->with([](SessionMap& map) { return map.at("s"); });
    // Only run 7's failures reach the session, by destination id, and with none left its
    // run_trouble says every destination failed.
    EXPECT_EQ(kept.stats.failed_destinations,
              (std::vector<FailedDestination>{{"first", "Broken pipe"}, {"second", "I/O error"}}))
        << "the earlier run's failures were kept, the later one's not";
    EXPECT_EQ(kept.run_trouble, "every destination failed");
}

TEST(LogMask, MasksEveryFormWholeAndNothingElse) {
    LogMask mask;
    mask.add("rtmp://h/live/", "key");
    mask.add("rtmp://h/live/", "keyring");
    mask.add("rtmp_playpath=", "a\\ b", "]");
    // Rules for one prefix are all kept; an empty key is added too and must mask nothing.
    mask.add("rtmp://h/live/", "");
    struct Case {
        std::string line, masked;
    };
    // keyring is masked whole, not left as ***ring; a key without its prefix, and a prefix with
    // nothing after it, stay as they are. The playpath form, added with "]", masks the escaped key
    // up to the bracket and keeps the bracket.
    const Case cases[] = {
        {"rtmp://h/live/key: refused, rtmp://h/live/keyring: refused",
         "rtmp://h/live/***: refused, rtmp://h/live/***: refused"},
        {"key keyring live rtmp://h/live/", "key keyring live rtmp://h/live/"},
        {"[f=flv:onfail=ignore:rtmp_playpath=a\\ b]rtmp://h/live/",
         "[f=flv:onfail=ignore:rtmp_playpath=***]rtmp://h/live/"},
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
    // Accepted: an optional sign, digits with a dot on either side, an exponent, inf or infinity
    // in any case; too large a value gives infinity and too small gives 0. Rejected: empty text,
    // surrounding spaces, hex, a comma, a second dot and an exponent without digits.
    const Case cases[] = {
        {"25.00", 25.0f},       {"+1.5", 1.5f},
        {"-2", -2.0f},          {".5", 0.5f},
        {"5.", 5.0f},           {"1e3", 1000.0f},
        {"1E-2", 0.01f},        {"2.5e+1", 25.0f},
        {"inf", inf},           {"-Infinity", -inf},
        {"1e50", inf},          {"1e-50", 0.0f},
        {"0.1", 0.1f},          {"", std::nullopt},
        {".", std::nullopt},    {"e5", std::nullopt},
        {"1e", std::nullopt},   {"1e+", std::nullopt},
        {" 1", std::nullopt},   {"1 ", std::nullopt},
        {"0x10", std::nullopt}, {"1.2.3", std::nullopt},
        {"abc", std::nullopt},  {"1,5", std::nullopt},
        {"+", std::nullopt},    {"infinit", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_decimal_float(c.text), c.expected) << c.text;
    // NaN never equals itself, so it is checked with isnan instead of in the table.
    auto nan = parse_decimal_float("NaN");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(NumberForms, UnsignedInteger) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> expected;
    };
    // One leading + is allowed; a minus, a dot, a space or a second + is not, and 2^64 does not
    // fit.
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
    // Only the leading run of digits and dots is taken, so "1.2.3" comes through whole and fails
    // later in the float parse, and a leading space gives nothing.
    const Case cases[] = {{"2500.5kbits/s", "2500.5"}, {"1.01x", "1.01"}, {"N/A", ""}, {"1.2.3", "1.2.3"}, {" 7", ""}};
    for (const auto& c : cases) EXPECT_EQ(take_numeric_prefix(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace orvanto::streaming
