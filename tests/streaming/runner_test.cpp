/*
 * Tests the streaming runner through the EngineTest fixture. Each test adds a session with a
 * script as the second argument to add_session; the script's out and err lines reach the runner as
 * ffmpeg output. A test may edit the session with change_session, then call start_session,
 * stop_session, remove_session or the all-session forms on the shared state. It then checks the
 * returned text, the session's status and figures, its log, the child process count and the
 * tunnels registered for it. A failed start must return the same text it puts into the session's
 * error status. Log lines come from more than one thread, so tests sort them before comparing and
 * await asynchronous figures with eventually.
 */
#include "streaming/runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "engine_fixture.h"
#include "platform/isolated_user.h"
#include "streaming/records_json.h"
#include "streaming/store.h"

namespace orvanto::streaming::test {
namespace {

using Lines = std::vector<std::string>;

// TCP sockets of this process that listen on the loopback address: a tunnel left running shows up here.
std::size_t listening_sockets() { return orvanto::test::listening_loopback_ports(::getpid()).size(); }

class Runner : public EngineTest {};

// An unknown id returns its error without writing a log for that id. Each later failure also sets
// the session's status to exactly the text the call returns.
TEST_F(Runner, StartFailuresSetTheirErrorAndAnswerIt) {
    add_session("s", "hang\n");
    EXPECT_EQ(start_session(state, "unknown").error(), "Session not found");
    EXPECT_TRUE(log("unknown").empty());

    // Clearing streams leaves the session with zero destinations, which the start refuses with its
    // own text.
    change_session("s", [](StreamSession& s) { s.streams.clear(); });
    EXPECT_EQ(start_session(state, "s").error(), "No destinations configured");
    EXPECT_EQ(session("s").status, StreamStatus::error("No destinations configured"));

    // A key stored under another account: nothing may go out with an empty key.
    add_session("s", "hang\n");
    // The stream key is emptied and only an unreadable copy is kept. The start must refuse with
    // UNREADABLE_SECRET_TEXT before any child exists, which process_count confirms below.
    change_session("s", [](StreamSession& s) {
        s.streams[0].stream_key.clear();
        s.streams[0].unreadable_stream_key = "orvanto-protected:v1:AAAA";
    });
    EXPECT_EQ(start_session(state, "s").error(), UNREADABLE_SECRET_TEXT);
    EXPECT_EQ(session("s").status, StreamStatus::error(UNREADABLE_SECRET_TEXT));
    EXPECT_EQ(process_count(), 0u);
    // A password left out of the file by a run without a protection key (this run has one).
    change_session("s", [](StreamSession& s) {
        // With the unreadable key cleared, the refusal moves to the proxy. It carries a user, no
        // password and a sixth value, and the start must answer left_out_secret_text(std::nullopt)
        // while still spawning nothing.
        s.streams[0].unreadable_stream_key.reset();
        s.streams[0].proxy = ProxyConfig{"http", "127.0.0.1", 3128, "user", std::nullopt, "orvanto-protected:v1:"};
    });
    EXPECT_EQ(start_session(state, "s").error(), left_out_secret_text(std::nullopt));
    EXPECT_EQ(process_count(), 0u);

    // A command line that cannot be built: a folder source whose folder is missing.
    add_session("s", "");
    change_session("s", [&](StreamSession& s) { s.video_source = {folder.path() / "missing", true, false}; });
    auto built = start_session(state, "s");
    ASSERT_FALSE(built.ok());
    // Only the prefix is compared because the rest of the message comes from the folder scan. That
    // whole text must also become the error status, with nothing logged or spawned.
    EXPECT_EQ(built.error().rfind("Folder scan failed: ", 0), 0u) << built.error();
    EXPECT_EQ(session("s").status, StreamStatus::error(built.error()));
    EXPECT_TRUE(log("s").empty());
    EXPECT_EQ(process_count(), 0u);
}

// The build starts a tunnel for the proxied destination before the spawn fails. Comparing loopback
// listeners before and after shows that the tunnel was closed and not merely dropped from the map.
TEST_F(Runner, StartWithoutFfmpegAnywhereFailsToSpawn) {
    add_session("s", "hang\n");
    // A proxied destination: its tunnel is started by the build and must not outlive the failure.
    change_session("s", [](StreamSession& s) {
        s.streams[0].proxy = ProxyConfig{"http", "127.0.0.1", orvanto::test::free_loopback_port()};
    });
    const std::size_t listening_before = listening_sockets();
    // Called before the start so that the spawn itself fails with program not found. The same
    // reason is then logged as a single spawn error line.
    use_stand_in_ffmpeg(false);
    EXPECT_EQ(start_session(state, "s").error(), "ffmpeg spawn failed: program not found");
    EXPECT_EQ(session("s").status, StreamStatus::error("ffmpeg spawn failed: program not found"));
    EXPECT_EQ(log("s"), Lines{"spawn error: program not found"});
    EXPECT_EQ(process_count(), 0u);
    EXPECT_FALSE(has_tunnels("s"));
    EXPECT_EQ(listening_sockets(), listening_before) << "a tunnel of the failed start still listens";
}

TEST_F(Runner, AFolderTooLargeForTheSystemsCommandLineIsRefusedWithItsText) {
    // 5,000 files played twice: the concatenation graph alone is one argument of some 160,000
    // bytes, beyond the 128 KiB that Linux takes in one argument whatever the stack limit.
    auto many = folder.path() / "many";
    std::filesystem::create_directory(many);
    // The content of each file does not matter, because the spawn fails before any file is read;
    // the files only need to exist for the folder scan.
    for (int index = 0; index < 5000; ++index) std::ofstream(many / (std::to_string(index) + ".mp4")) << "hang\n";
    add_session("s", "");
    change_session("s", [&](StreamSession& s) { s.video_source = {many, true, true}; });
    // os error 7 is the system's E2BIG. The returned text adds the ffmpeg spawn failed prefix, and
    // the log gets the same reason behind spawn error.
    const std::string text = "ffmpeg spawn failed: Argument list too long (os error 7)";
    EXPECT_EQ(start_session(state, "s").error(), text);
    EXPECT_EQ(session("s").status, StreamStatus::error(text));
    EXPECT_EQ(log("s"), Lines{"spawn error: Argument list too long (os error 7)"});
    EXPECT_EQ(process_count(), 0u);
}

// The reconnect count and stop_requested are set beforehand so the start can be seen to reset
// them: zero attempts and false right after a successful start.
TEST_F(Runner, StartRunsFfmpegWithItsReaders) {
    add_session("s",
                "err [tee @ 0x5] Slave rtmp://127.0.0.1:9/live/secret-key-s: Connection refused\n"
                "out frame=100\nout fps=25.00\nout progress=continue\nhang\n");
    change_session("s", [](StreamSession& s) {
        s.stats.frames = 7;
        s.reconnect_attempts = 3;
        s.status = StreamStatus::error("old");
    });
    ASSERT_TRUE(start_session(state, "s").ok());
    EXPECT_EQ(session("s").reconnect_attempts, 0u);
    EXPECT_FALSE(session("s").stop_requested);
    EXPECT_EQ(process_count(), 1u);
    EXPECT_FALSE(has_tunnels("s"));
    EXPECT_FALSE(std::filesystem::exists(sessions_file())) << "a start does not save";

    // The wait needs both readers. The out lines form one block closed by progress=continue,
    // giving frames 100 and fps 25. The two log lines are the err line and the runner's own start
    // line.
    ASSERT_TRUE(eventually([&] { return session("s").stats.frames == 100 && log("s").size() == 2; }));
    EXPECT_EQ(session("s").stats.fps, 25.0f);
    Lines lines = log("s");
    std::sort(lines.begin(), lines.end());  // the log thread and the runner write side by side
    // The key secret-key-s at the end of the tee's destination address is replaced by *** before
    // the line is logged.
    EXPECT_EQ(lines,
              (Lines{"[tee @ 0x5] Slave rtmp://127.0.0.1:9/live/***: Connection refused", "ffmpeg process started"}));
}

// ffmpeg prints a name as its bytes: a Latin-1 one is not UTF-8.
TEST_F(Runner, OutputThatIsNotUtf8IsDecodedAndBothReadersGoOn) {
    // The title field holds a byte that is not valid UTF-8. The stdout reader must decode it and
    // keep reading, so the later frame=42 block still arrives.
    add_session("s",
                "out title=caf\xE9\nout frame=1\nout progress=continue\n"
                "err /clips/caf\xE9.mp4: Invalid data found when processing input\n"
                "err Error opening input files: Invalid data found when processing input\n"
                "out frame=42\nout progress=continue\nhang\n");
    ASSERT_TRUE(start_session(state, "s").ok());
    // Three log lines are expected: two err lines plus the start line. On failure, the frames and
    // the log are printed to show which reader stopped.
    ASSERT_TRUE(eventually([&] { return session("s").stats.frames == 42 && log("s").size() == 3; }))
        << session("s").stats.frames << " " << ::testing::PrintToString(log("s"));
    Lines lines = log("s");
    std::sort(lines.begin(), lines.end());
    // The bad byte in the file name comes back as EF BF BD, the UTF-8 replacement character, and
    // the rest of the line is kept.
    EXPECT_EQ(lines,
              (Lines{"/clips/caf\xEF\xBF\xBD.mp4: Invalid data found when processing input",
                     "Error opening input files: Invalid data found when processing input", "ffmpeg process started"}));
}

// With the one-letter key n, masking must change only the address's last path segment. The n in
// Connection, onfail or the mov,mp4 format list stays untouched.
TEST_F(Runner, AShortKeyIsMaskedOnlyInItsAddress) {
    add_session("s",
                "err [mov,mp4,m4a,3gp,3g2,mj2 @ 0x1] moov atom not found\n"
                "err [tee @ 0x5] Slave '[f=flv:onfail=ignore]rtmp://127.0.0.1:9/live/n': Connection refused\n"
                "hang\n");
    change_session("s", [](StreamSession& s) { s.streams[0].stream_key = "n"; });
    ASSERT_TRUE(start_session(state, "s").ok());
    // Four lines: the two err lines, the start line, and a line the runner adds because the tee
    // reported its one destination failed.
    ASSERT_TRUE(eventually([&] { return log("s").size() == 4; }));
    Lines lines = log("s");
    std::sort(lines.begin(), lines.end());
    // The added line names the destination by its masked address and reports that no destination
    // is left, since this session has only one.
    EXPECT_EQ(lines,
              (Lines{"[mov,mp4,m4a,3gp,3g2,mj2 @ 0x1] moov atom not found",
                     "[tee @ 0x5] Slave '[f=flv:onfail=ignore]rtmp://127.0.0.1:9/live/***': Connection refused",
                     "destination rtmp://127.0.0.1:9/live/*** failed: Connection refused; no destination is left",
                     "ffmpeg process started"}));
}

// A second start of a running session returns ok without launching. The pid, the frame figure and
// the single start line stay as they were, and start_all_sessions reports ok for it too.
TEST_F(Runner, StartingARunningSessionKeepsItsFfmpeg) {
    add_session("s", "out frame=5\nout progress=continue\nhang\n");
    ASSERT_TRUE(start_session(state, "s").ok());
    int pid = child_pid("s");
    ASSERT_TRUE(eventually([&] { return session("s").stats.frames == 5; }));

    ASSERT_TRUE(start_session(state, "s").ok());
    EXPECT_EQ(child_pid("s"), pid);
    EXPECT_EQ(session("s").stats.frames, 5u) << "a running session's figures stay";
    Lines lines = log("s");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ffmpeg process started"), 1);
    auto outcomes = start_all_sessions(state);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].ok);
    EXPECT_EQ(child_pid("s"), pid);
}

// The child exits by itself, so the session still holds a record of it. A later start must find
// that process gone and launch again. The record file gains one entry per launch, so two entries
// prove a second launch.
TEST_F(Runner, StartAfterTheProcessEndedUnseenLaunchesAgain) {
    auto record = folder.path() / "launches";
    add_session("s", "record " + record.string() + "\nexit-until " + record.string() + " 1 0\nhang\n");
    ASSERT_TRUE(start_session(state, "s").ok());
    int first = child_pid("s");
    ASSERT_TRUE(eventually([&] { return process_ended(first); }));
    ASSERT_TRUE(start_session(state, "s").ok());
    EXPECT_NE(child_pid("s"), first);
    EXPECT_TRUE(eventually([&] { return launches(record).size() == 2; }));
}

// A stop kills and reaps the child and aborts each tunnel once before removing them from the map.
// It then sets idle status with stop_requested, logs stream stopped and writes the sessions file,
// which a start does not write.
TEST_F(Runner, StopKillsReapsAndSaves) {
    add_session("s", "hang\n");
    // add_tunnel registers a tunnel for "s" whose aborts counter shows how often the stop aborted
    // it.
    auto tunnel = add_tunnel("s");
    ASSERT_TRUE(start_session(state, "s").ok());
    int pid = child_pid("s");
    ASSERT_TRUE(stop_session(state, "s").ok());
    EXPECT_TRUE(process_ended(pid));
    EXPECT_EQ(process_count(), 0u);
    EXPECT_EQ(tunnel->aborts, 1);
    EXPECT_FALSE(has_tunnels("s"));
    EXPECT_EQ(session("s").status, StreamStatus::idle());
    EXPECT_TRUE(session("s").stop_requested);
    EXPECT_EQ(log("s").back(), "stream stopped");
    EXPECT_TRUE(std::filesystem::exists(sessions_file()));
}

// The tunnel map holds one entry per proxied destination under the session id. Its local port must
// accept connections during the run and stop accepting after the stop.
TEST_F(Runner, ProxiedDestinationHasItsTunnelForTheRun) {
    add_session("s", "hang\n");
    std::uint16_t proxy_port = orvanto::test::free_loopback_port();
    change_session("s", [&](StreamSession& s) { s.streams[0].proxy = ProxyConfig{"http", "127.0.0.1", proxy_port}; });
    ASSERT_TRUE(start_session(state, "s").ok());
    // The map is read under its lock through with(). Zero means no single tunnel was found, which
    // the next assert rejects.
    auto port = state.tunnels->with([](TunnelMap& tunnels) {
        return tunnels.contains("s") && tunnels.at("s").size() == 1 ? tunnels.at("s")[0].local_port : 0;
    });
    ASSERT_NE(port, 0);
    EXPECT_TRUE(orvanto::test::wait_for_tcp_port(port, std::chrono::seconds(2)));
    ASSERT_TRUE(stop_session(state, "s").ok());
    EXPECT_FALSE(has_tunnels("s"));
    // Closing the port may lag the stop, so 50 ms connect probes repeat until one fails.
    EXPECT_TRUE(eventually([&] { return !orvanto::test::wait_for_tcp_port(port, std::chrono::milliseconds(50)); }))
        << "the tunnel still listens after the stop";
}

// Three destinations: a proxy on a port with nothing listening, a copy with the unsupported kind
// ftp, and an rtmps copy. Only the two rtmp destinations get tunnels; the rtmps one is skipped
// with a log line.
TEST_F(Runner, ProxyFailuresAndSkipsReachTheSessionLog) {
    add_session("s", "hang\n");
    const std::uint16_t refused = orvanto::test::free_loopback_port();
    change_session("s", [&](StreamSession& s) {
        s.streams[0].proxy = ProxyConfig{"http", "127.0.0.1", refused};
        StreamConfig unsupported = s.streams[0];
        unsupported.proxy->kind = "ftp";
        StreamConfig secure = s.streams[0];
        secure.rtmp_url = "rtmps://127.0.0.1:9/live";
        s.streams.push_back(unsupported);
        s.streams.push_back(secure);
    });
    ::testing::internal::CaptureStderr();
    // Stderr is captured from just before this start until after the stop, so the same lines can
    // be checked there as well as in the session log.
    ASSERT_TRUE(start_session(state, "s").ok());
    auto ports = state.tunnels->with([](TunnelMap& tunnels) {
        std::vector<std::uint16_t> ports;
        for (const auto& tunnel : tunnels["s"]) ports.push_back(tunnel.local_port);
        return ports;
    });
    ASSERT_EQ(ports.size(), 2u);
    // Each connection is what ffmpeg would open, held open as ffmpeg would; the tunnel then tries
    // the proxy.
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> held;
    for (auto port : ports) {
        std::error_code error;
        // A tunnel dials its proxy only when a client connects. Each port therefore gets a
        // connection, kept in held so it stays open until after the stop.
        held.emplace_back(io).connect({asio::ip::address_v4::loopback(), port}, error);
        EXPECT_FALSE(error) << error.message();
    }
    const Lines expected = {"proxy skipped for scheme 'rtmps' \u2014 tunnel supports plaintext rtmp only",
                            "proxy tunnel: proxy dial: Connection refused",
                            "proxy tunnel: unsupported proxy kind: ftp"};
    auto has_all = [&](const Lines& lines) {
        return std::all_of(expected.begin(), expected.end(), [&](const std::string& line) {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    };
    EXPECT_TRUE(eventually([&] { return has_all(log("s")); })) << ::testing::PrintToString(log("s"));
    ASSERT_TRUE(stop_session(state, "s").ok());
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // Each expected line must appear in stderr followed by a newline, that is, as a whole line.
    for (const auto& line : expected) EXPECT_NE(errors.find(line + "\n"), std::string::npos) << line;
}

// The sessions file is removed before each call to show that the stop writes it. This holds for
// the idle session "s" and for an id that does not exist, and both still log stream stopped under
// that id.
TEST_F(Runner, StopOfAnIdleOrUnknownSessionLogsAndSaves) {
    add_session("s", "hang\n");
    for (const char* id : {"s", "unknown"}) {
        std::filesystem::remove(sessions_file());
        ASSERT_TRUE(stop_session(state, id).ok());
        EXPECT_EQ(log(id), Lines{"stream stopped"}) << id;
        EXPECT_TRUE(std::filesystem::exists(sessions_file())) << id;
    }
    EXPECT_EQ(session("s").status, StreamStatus::idle());
}

// With no sessions both calls return empty lists. With two sessions, each gets its own outcome:
// the failed start carries its error text, and stop_all reports ok even for the session that never
// started.
TEST_F(Runner, StartAllAndStopAllReportEverySession) {
    EXPECT_TRUE(start_all_sessions(state).empty());
    EXPECT_TRUE(stop_all_sessions(state).empty());

    add_session("good", "hang\n");
    add_session("empty", "hang\n");
    change_session("empty", [](StreamSession& s) { s.streams.clear(); });
    auto started = start_all_sessions(state);
    ASSERT_EQ(started.size(), 2u);
    for (const auto& outcome : started) {
        if (outcome.id == "good") {
            EXPECT_TRUE(outcome.ok);
            EXPECT_FALSE(outcome.error.has_value());
        } else {
            EXPECT_FALSE(outcome.ok);
            EXPECT_EQ(outcome.error, "No destinations configured");
        }
    }
    EXPECT_EQ(process_count(), 1u);

    auto stopped = stop_all_sessions(state);
    ASSERT_EQ(stopped.size(), 2u);
    for (const auto& outcome : stopped) EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(process_count(), 0u);
}

TEST_F(Runner, ReaderThreadThatCannotStartEndsTheStartCleanly) {
    auto record = folder.path() / "launches";
    add_session("s", "record " + record.string() + "\nhang\n");
    // The hook makes the next reader-thread start fail. It is set back to zero right after, so the
    // failure reaches only this start.
    testing::fail_reader_thread_starts(1);
    auto started = start_session(state, "s");
    testing::fail_reader_thread_starts(0);
    // os error 11 is the system's EAGAIN. The start must kill the child it already spawned and
    // return this text as its error and status.
    const std::string text = "ffmpeg output reader failed to start: Resource temporarily unavailable (os error 11)";
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), text);
    EXPECT_EQ(session("s").status, StreamStatus::error(text));
    EXPECT_EQ(process_count(), 0u);
    // The child may have been killed before it recorded itself; any it recorded is gone.
    for (int pid : launches(record)) EXPECT_TRUE(process_ended(pid));
}

// A run is live once its output moves: until then the session reads Starting and the tray counts
// nothing, however many blocks come.
TEST_F(Runner, StartingUntilTheRunsOutputMoves) {
    // A block makes the run live only if its frame or out_time_us is above zero. fps alone, or
    // zero frames and zero time, leave it starting.
    struct Case {
        const char* name;
        const char* script;
        bool live;
    };
    const Case cases[] = {
        {"no output at all", "out fps=25\nhang\n", false},
        {"blocks that send nothing", "out frame=0\nout out_time_us=0\nout fps=25\nout progress=continue\nhang\n",
         false},
        {"frames sent", "out frame=3\nout fps=25\nout progress=continue\nhang\n", true},
        {"time sent", "out frame=0\nout out_time_us=40000\nout fps=25\nout progress=continue\nhang\n", true},
    };
    for (const auto& c : cases) {
        add_session("s", c.script);
        ASSERT_TRUE(start_session(state, "s").ok()) << c.name;
        if (c.live) {
            EXPECT_TRUE(eventually([&] { return session("s").status == StreamStatus::streaming(); })) << c.name;
            EXPECT_EQ(count_active_streams(state), 1u) << c.name;
        } else {
            // The last block is stored (fps) by the time this looks.
            if (std::string(c.script).find("progress=") != std::string::npos) {
                ASSERT_TRUE(eventually([&] { return session("s").stats.fps == 25.0f; })) << c.name;
            }
            // Until the output moves, the status stays starting and count_active_streams counts
            // zero for this session.
            EXPECT_EQ(session("s").status, StreamStatus::starting()) << c.name;
            EXPECT_EQ(count_active_streams(state), 0u) << c.name;
        }
        ASSERT_TRUE(stop_session(state, "s").ok());
    }
}

// The tee names a failed destination by its number or its entry; the session names it by its id.
TEST_F(Runner, FailedDestinationsAreNamedInTheLogAndTheSession) {
    // The tee numbers slaves from zero, so #1 is the second destination, the d2 copy. Its reason
    // is Broken pipe, and the entry left from an earlier start must be dropped.
    add_session("s",
                "err [tee @ 0x1] Slave muxer #1 failed: Broken pipe, continuing with 1/2 slaves.\n"
                "out frame=5\nout progress=continue\nhang\n");
    change_session("s", [](StreamSession& s) {
        s.stats.failed_destinations = {{"old", "left from an earlier start"}};
        StreamConfig youtube = s.streams[0];
        youtube.id = "d2";
        youtube.platform = "youtube";
        youtube.rtmp_url = "rtmp://a.rtmp.youtube.com/live2";
        s.streams.push_back(youtube);
    });
    ASSERT_TRUE(start_session(state, "s").ok());
    ASSERT_TRUE(eventually([&] { return !session("s").stats.failed_destinations.empty(); }))
        << ::testing::PrintToString(log("s"));
    EXPECT_EQ(session("s").stats.failed_destinations, (std::vector<FailedDestination>{{"d2", "Broken pipe"}}));
    // The log names the destination by its platform label and counts the one destination still
    // going on.
    EXPECT_TRUE(eventually([&] {
        Lines lines = log("s");
        return std::find(lines.begin(), lines.end(),
                         "destination YouTube Live failed: Broken pipe; 1 destination goes on") != lines.end();
    })) << ::testing::PrintToString(log("s"));
    // One failure out of two destinations does not end the run. With frames sent, the status still
    // reaches streaming.
    EXPECT_TRUE(eventually([&] { return session("s").status == StreamStatus::streaming(); }));
}

// A stop or a delete sent while a start is still running: the start's ffmpeg and tunnels must not
// outlive them. Each round sends both at once from two threads, a little apart.
TEST_F(Runner, StopsAndDeletesRacingAStartLeaveNothingRunning) {
    // Forty rounds per kind. The stopper's delay cycles through 0 to 1900 microseconds by round %
    // 20, so the stop or delete lands at different points of the start.
    enum class Other { stop, remove };
    auto record = folder.path() / "launches";
    const std::size_t listening_before = listening_sockets();
    for (Other other : {Other::stop, Other::remove}) {
        for (int round = 0; round < 40; ++round) {
            // The record file gains one entry per launched child, which is how the check below
            // finds children that were never registered.
            add_session("s", "record " + record.string() + "\nhang\n");
            // A proxied destination gives the start a tunnel, and some time between its steps.
            change_session("s", [](StreamSession& s) { s.streams[0].proxy = ProxyConfig{"http", "127.0.0.1", 9}; });
            // Both threads spin on go and are released together when it is set.
            std::atomic<bool> go{false};
            std::thread starter([&] {
                while (!go) std::this_thread::yield();
                (void)start_session(state, "s");
            });
            std::thread stopper([&] {
                while (!go) std::this_thread::yield();
                // Round 0 sends the stop or delete with no delay; round 19 waits 1900
                // microseconds.
                std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 20)));
                if (other == Other::stop) {
                    (void)stop_session(state, "s");
                } else {
                    (void)remove_session(state, "s");
                }
            });
            go = true;
            starter.join();
            stopper.join();

            // What may still run: the registered child of a session that exists and was not
            // stopped after its start (a stop may come first and the start win).
            auto wanted = state.sessions->with([](SessionMap& sessions) {
                auto found = sessions.find("s");
                return found != sessions.end() && !found->second.stop_requested;
            });
            // wanted is true only if the session still exists and its last request was not a stop.
            // A registered child of -1 means none is held.
            const int registered = child_pid("s");
            // Whatever won the race, a registered child must sit under a starting or streaming
            // status, never idle or error.
            if (registered != -1) {
                const auto status = session("s").status;
                EXPECT_TRUE(status == StreamStatus::starting() || status == StreamStatus::streaming())
                    << "round " << round << ": a running ffmpeg under the status " << encode_stream_status(status);
            }
            // After a delete, or a stop that came last, neither a child nor a tunnel may remain
            // for "s".
            if (!wanted) {
                EXPECT_EQ(registered, -1) << "round " << round << (other == Other::stop ? " stop" : " delete");
                EXPECT_FALSE(has_tunnels("s")) << "round " << round;
            }
            // Every child launched this round other than the registered one must have ended, so no
            // ffmpeg runs without the runner knowing.
            for (int pid : launches(record)) {
                if (pid != registered) {
                    EXPECT_TRUE(process_ended(pid)) << "round " << round << ": " << pid;
                }
            }
            (void)remove_session(state, "s");
            // Each round ends by deleting the session and the launch record, so the next round
            // starts with no session and an empty record.
            std::filesystem::remove(record);
        }
    }
    // After all eighty rounds, every child is gone and the loopback listener count is back to its
    // value from before the loop.
    EXPECT_EQ(process_count(), 0u);
    EXPECT_TRUE(eventually([&] { return listening_sockets() == listening_before; })) << "a tunnel still listens";
}

class VersionProbe : public EngineTest {
protected:
    // Both variables are cleared after each test, so a version text or exit code set here does not
    // reach later tests.
    void TearDown() override {
        ::unsetenv("ORVANTO_FAKE_FFMPEG_VERSION_TEXT");
        ::unsetenv("ORVANTO_FAKE_FFMPEG_VERSION_EXIT");
        EngineTest::TearDown();
    }
};

// The probe answers the first line of the output, cut at \n or \r\n, with bytes that are not UTF-8
// replaced. The answer is empty when the output is empty or starts with a line end. A nonzero exit
// yields the error text with its status, whatever was printed.
TEST_F(VersionProbe, AnswersTheFirstLineOrTheFailure) {
    struct Case {
        std::string output;
        const char* exit_code;
        bool ok;
        std::string answer;
    };
    const Case cases[] = {
        {"ffmpeg version 5.1.6 Copyright\nbuilt with gcc\n", "0", true, "ffmpeg version 5.1.6 Copyright"},
        {"ffmpeg version 6\r\nnext\r\n", "0", true, "ffmpeg version 6"},
        {"no line end", "0", true, "no line end"},
        {"", "0", true, ""},
        {"\nsecond", "0", true, ""},
        {"bad \xff byte\n", "0", true, "bad \xEF\xBF\xBD byte"},
        {"anything\n", "1", false, "ffmpeg returned ExitStatus(ExitStatus(1))"},
        {"", "255", false, "ffmpeg returned ExitStatus(ExitStatus(255))"},
    };
    auto text_file = folder.path() / "version.txt";
    ::setenv("ORVANTO_FAKE_FFMPEG_VERSION_TEXT", text_file.c_str(), 1);
    for (const auto& c : cases) {
        // Rewritten in binary for each case, so that \r\n and the 0xff byte reach the probe
        // unchanged.
        std::ofstream(text_file, std::ios::binary | std::ios::trunc) << c.output;
        ::setenv("ORVANTO_FAKE_FFMPEG_VERSION_EXIT", c.exit_code, 1);
        auto answer = probe_ffmpeg_version();
        ASSERT_EQ(answer.ok(), c.ok) << c.output;
        EXPECT_EQ(c.ok ? answer.value() : answer.error(), c.answer);
    }
}

// When ffmpeg cannot be run at all, the probe fails with the spawn reason behind its own prefix.
TEST_F(VersionProbe, FfmpegThatCannotRun) {
    use_stand_in_ffmpeg(false);
    EXPECT_EQ(probe_ffmpeg_version().error(), "failed to run ffmpeg: program not found");
}

}  // namespace
}  // namespace orvanto::streaming::test
