/*
 * Tests supervise_sessions, the pass that handles ended ffmpeg children and chooses between idle,
 * error and a delayed restart. It drives the engine fixture's scripted child processes. The
 * fixture's pause hook replaces real waiting: it records each pause length and can run a test's
 * action mid-pause, so restarts, stops and deletes can be interleaved deterministically. The
 * helpers wait until children have ended before running a pass, because a pass over live children
 * changes nothing. The tests check status, reconnect counter, log lines, tunnel aborts, the saved
 * sessions file and the pauses asked for, and reconnect_pause is checked on its own at the end.
 */
#include "streaming/supervision.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine_fixture.h"
#include "streaming/runner.h"

namespace orvanto::streaming::test {
namespace {

using Lines = std::vector<std::string>;
using std::chrono::milliseconds;

class Supervision : public EngineTest {
protected:
    std::vector<milliseconds> pauses;
    std::function<void()> during_pause;
    // Passed to supervise_sessions instead of a real wait: each requested length is kept in
    // pauses, and during_pause, when set, runs at that very moment, so a test can stop, delete or
    // start the session while the pass is still waiting.
    PauseFunction pause = [this](milliseconds length) {
        pauses.push_back(length);
        if (during_pause) during_pause();
    };

    void start(const std::string& id) { ASSERT_TRUE(start_session(state, id).ok()); }

    // Runs passes until every child of the given sessions has ended and been seen.
    void supervise_until_settled(const std::vector<std::string>& ids) {
        // A pass may relaunch a child, so passes repeat until one leaves no process at all; a pass
        // runs only once every listed child has ended, since one over live children leaves them
        // alone.
        bool settled = eventually([&] {
            bool all_ended = true;
            for (const auto& id : ids) {
                int pid = child_pid(id);
                // A pid of 0 or less means the session has no child to wait for.
                if (pid > 0 && !process_ended(pid)) all_ended = false;
            }
            if (!all_ended) return false;
            supervise_sessions(state, pause);
            return process_count() == 0;
        });
        ASSERT_TRUE(settled);
    }

    // One pass once the session's child has ended (for runs that leave a relaunched child).
    void supervise_after_end(const std::vector<std::string>& ids) {
        for (const auto& id : ids) {
            int pid = child_pid(id);
            ASSERT_TRUE(eventually([&] { return process_ended(pid); }));
        }
        // A single pass: a relaunched child keeps running, so waiting for process_count() to reach
        // zero would never end.
        supervise_sessions(state, pause);
    }
};

TEST_F(Supervision, NothingEndedChangesNothing) {
    add_session("s", "hang\n");
    start("s");
    auto before = session("s");
    auto lines = log("s");
    supervise_sessions(state, pause);
    EXPECT_EQ(session("s"), before);
    EXPECT_EQ(log("s"), lines);
    EXPECT_EQ(process_count(), 1u);
    // Nothing changed, so no sessions file was written; CleanEndIsIdle shows it written once a
    // pass turns a session idle.
    EXPECT_FALSE(std::filesystem::exists(sessions_file()));
    EXPECT_TRUE(pauses.empty());
}

TEST_F(Supervision, CleanEndIsIdle) {
    add_session("s", "exit 0\n");
    auto tunnel = add_tunnel("s");
    start("s");
    // A nonzero count shows that a clean end leaves the restart counter as it was, as checked
    // below.
    change_session("s", [](StreamSession& s) { s.reconnect_attempts = 2; });
    supervise_until_settled({"s"});
    EXPECT_EQ(session("s").status, StreamStatus::idle());
    EXPECT_EQ(session("s").reconnect_attempts, 2u);
    EXPECT_EQ(log("s"), (Lines{"ffmpeg process started", "the video ended (ffmpeg exited with code 0)"}));
    // The ended run's tunnel is aborted once and removed from the session.
    EXPECT_EQ(tunnel->aborts, 1);
    EXPECT_FALSE(has_tunnels("s"));
    EXPECT_TRUE(std::filesystem::exists(sessions_file()));
    EXPECT_TRUE(pauses.empty());
}

TEST_F(Supervision, CrashesThatAreNotRestarted) {
    struct Case {
        const char* name;
        const char* script;
        bool auto_reconnect;
        bool stop_requested;
        std::string error;
        std::string last_line;  // the log's last word agrees with the card
    };
    // Each case ends in an error with no pause: reconnect off, a stop asked for before the end, or
    // a child ended from outside; only the reconnect-off cases add a reason to the log line.
    const Case cases[] = {
        {"reconnect off", "exit 1\n", false, false, "ffmpeg exited with code 1 after 0 retries",
         "ffmpeg exited with code 1 after 0 retries: automatic reconnect is off"},
        {"stop requested", "exit 3\n", true, true, "ffmpeg exited with code 3 after 0 retries",
         "ffmpeg exited with code 3 after 0 retries"},
        {"killed by a signal", "hang\n", false, false, "ffmpeg exited with code 137 after 0 retries",
         "ffmpeg exited with code 137 after 0 retries: automatic reconnect is off"},
    };
    for (const auto& c : cases) {
        add_session("s", c.script, c.auto_reconnect);
        auto tunnel = add_tunnel("s");
        start("s");
        change_session("s", [&](StreamSession& s) { s.stop_requested = c.stop_requested; });
        // The hang script never exits by itself, so the child is ended through the process map,
        // and the error carries the code expected for a child ended that way.
        if (std::string(c.script) == "hang\n") {
            state.processes->with([](ProcessMap& processes) { (void)processes.at("s").terminate_and_wait(); });
        }
        supervise_until_settled({"s"});
        EXPECT_EQ(session("s").status, StreamStatus::error(c.error)) << c.name;
        EXPECT_EQ(log("s").back(), c.last_line) << c.name;
        EXPECT_EQ(tunnel->aborts, 1) << c.name;
        EXPECT_TRUE(pauses.empty()) << c.name;
        // Clears the log so the next case's log("s").back() comes from that case alone.
        state.logs->with([](LogMap& logs) { logs.clear(); });
    }
}

TEST_F(Supervision, FiveRestartsWithGrowingPausesThenError) {
    auto record = folder.path() / "launches";
    add_session("s", "record " + record.string() + "\nexit 1\n");
    start("s");
    supervise_until_settled({"s"});

    // Pauses double from 1000 ms per attempt and stay at 8000 ms from the fourth on.
    EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                                 milliseconds(8000), milliseconds(8000)}));
    EXPECT_EQ(session("s").status, StreamStatus::error("ffmpeg exited with code 1 after 5 retries"));
    EXPECT_EQ(session("s").reconnect_attempts, 5u);
    // Six launches: the user's start plus five restarts, after which a sixth failure with the
    // counter at 5 ends in an error.
    EXPECT_EQ(launches(record).size(), 6u);
    Lines expected = {"ffmpeg process started"};
    for (int attempt = 1; attempt <= 5; ++attempt) {
        expected.push_back("ffmpeg crashed — auto-reconnect attempt " + std::to_string(attempt) + "/5");
        expected.push_back("ffmpeg process started");
    }
    expected.push_back("ffmpeg exited with code 1 after 5 retries: giving up, no automatic restarts are left");
    EXPECT_EQ(log("s"), expected);
}

TEST_F(Supervision, RestartAbortsTheOldTunnelsFirst) {
    auto record = folder.path() / "launches";
    // As in RestartLineSaysWhatWasSeen, the first run fails and the restarted one runs on.
    add_session("s", "record " + record.string() + "\nexit-until " + record.string() + " 1 1\nhang\n");
    auto tunnel = add_tunnel("s");
    start("s");
    int aborts_at_pause = -1;
    // The abort count seen during the pause is 1, which shows the old tunnels were aborted before
    // waiting, not after the relaunch.
    during_pause = [&] { aborts_at_pause = tunnel->aborts; };
    supervise_after_end({"s"});
    EXPECT_EQ(aborts_at_pause, 1);
    EXPECT_EQ(session("s").status, StreamStatus::starting()) << "no output from the new run yet";
    EXPECT_EQ(session("s").reconnect_attempts, 1u);
    EXPECT_EQ(process_count(), 1u);
}

TEST_F(Supervision, StopOrDeleteDuringThePauseCancelsTheRestart) {
    struct Case {
        const char* name;
        std::function<void(Supervision&)> meanwhile;
        long started;  // "ffmpeg process started" lines: only the user's own starts
    };
    // In each case the user acts during the pause and the pass must not relaunch; in the start
    // case the user's own start launches a hanging child, giving two start lines and one live
    // process.
    const Case cases[] = {
        {"stop", [](Supervision& t) { (void)stop_session(t.state, "s"); }, 1},
        {"delete", [](Supervision& t) { t.state.sessions->with([](SessionMap& sessions) { sessions.erase("s"); }); },
         1},
        {"start",
         [](Supervision& t) {
             t.add_session("s", "hang\n");
             (void)start_session(t.state, "s");
         },
         2},
    };
    for (const auto& c : cases) {
        add_session("s", "exit 1\n");
        start("s");
        // Captures c by reference; c outlives this iteration's single pass below.
        during_pause = [&] { c.meanwhile(*this); };
        int pid = child_pid("s");
        ASSERT_TRUE(eventually([&] { return process_ended(pid); }));
        supervise_sessions(state, pause);
        EXPECT_EQ(pauses.size(), 1u) << c.name;
        Lines lines = log("s");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "ffmpeg process started"), c.started)
            << c.name << ": relaunched after the pause";
        // started - 1: only the start case leaves a process, the user's own; stop and delete leave
        // none.
        EXPECT_EQ(process_count(), static_cast<std::size_t>(c.started - 1)) << c.name;
        // Drops what the case left, so the next one begins with no processes, log lines or pauses.
        state.processes->with([](ProcessMap& processes) { processes.clear(); });
        state.logs->with([](LogMap& logs) { logs.clear(); });
        pauses.clear();
    }
}

TEST_F(Supervision, EndedChildOfADeletedSession) {
    add_session("s", "exit 1\n");
    auto tunnel = add_tunnel("s");
    start("s");
    // The session is deleted while its child runs; the pass still aborts the tunnel and saves the
    // sessions, but restarts nothing.
    state.sessions->with([](SessionMap& sessions) { sessions.erase("s"); });
    supervise_until_settled({"s"});
    EXPECT_EQ(tunnel->aborts, 1);
    EXPECT_TRUE(std::filesystem::exists(sessions_file()));
    EXPECT_TRUE(pauses.empty());
}

TEST_F(Supervision, SessionsCrashingTogetherRestartOneAfterTheOther) {
    auto record = folder.path() / "launches";
    for (const char* id : {"a", "b"}) {
        // Both sessions share one launch record; with 2 as the count the first launch of each
        // fails and the relaunches run on, so one pass restarts both, each after its own first
        // 1000 ms pause.
        add_session(id, "record " + record.string() + "\nexit-until " + record.string() +
                            " 2 1\nout frame=1\nout progress=continue\nhang\n");
    }
    start("a");
    start("b");
    supervise_after_end({"a", "b"});
    EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(1000), milliseconds(1000)}));
    EXPECT_EQ(process_count(), 2u);
    // The relaunched children print a frame and a progress line, which moves each session to
    // streaming.
    EXPECT_TRUE(eventually([&] { return session("a").status == StreamStatus::streaming(); }));
    EXPECT_TRUE(eventually([&] { return session("b").status == StreamStatus::streaming(); }));
}

TEST_F(Supervision, RealPauseBlocksThePass) {
    auto record = folder.path() / "launches";
    add_session("s", "record " + record.string() + "\nexit-until " + record.string() + " 1 1\nhang\n");
    start("s");
    int pid = child_pid("s");
    ASSERT_TRUE(eventually([&] { return process_ended(pid); }));
    auto began = std::chrono::steady_clock::now();
    // No pause argument, so the real wait is used: the pass blocks for at least the first
    // attempt's 1000 ms before relaunching.
    supervise_sessions(state);
    EXPECT_GE(std::chrono::steady_clock::now() - began, milliseconds(1000));
    // Starting, since the relaunched run has printed nothing yet.
    EXPECT_EQ(session("s").status, StreamStatus::starting());
    EXPECT_TRUE(eventually([&] { return launches(record).size() == 2; }));
}

// The restart line says what the run's output showed; a bare crash is still a crash.
TEST_F(Supervision, RestartLineSaysWhatWasSeen) {
    const std::string entry = "[f=flv:onfail=ignore]rtmp://127.0.0.1:9/live/secret-key-s";
    struct Case {
        const char* name;
        std::string script;  // error lines of each run
        std::string told;    // the run's own line, awaited before the pass
        std::string restart_line;
    };
    // The first case has the run print a tee error for its only destination; the second prints
    // nothing, so the generic crash wording is used.
    const Case cases[] = {
        {"every destination refused", "err [tee @ 0x1] Slave '" + entry + "': error opening: Connection refused\n",
         "destination rtmp://127.0.0.1:9/live/*** failed: Connection refused; no destination is left",
         "every destination failed — auto-reconnect attempt 1/5"},
        {"nothing seen", "", "", "ffmpeg crashed — auto-reconnect attempt 1/5"},
    };
    for (const auto& c : cases) {
        auto record = folder.path() / "launches";
        // The first run fails; the restarted one runs on.
        add_session("s",
                    "record " + record.string() + "\n" + c.script + "exit-until " + record.string() + " 1 1\nhang\n");
        start("s");
        // Waiting for the run's own line first makes sure the error was parsed and the failed
        // destination recorded before the pass picks the restart line.
        if (!c.told.empty()) {
            ASSERT_TRUE(eventually([&] {
                Lines lines = log("s");
                return std::find(lines.begin(), lines.end(), c.told) != lines.end();
            })) << c.name
                << ": " << ::testing::PrintToString(log("s"));
            EXPECT_EQ(session("s").stats.failed_destinations,
                      (std::vector<FailedDestination>{{"d1", "Connection refused"}}))
                << c.name;
        }
        supervise_after_end({"s"});
        Lines lines = log("s");
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.restart_line), lines.end())
            << c.name << ": " << ::testing::PrintToString(lines);
        // The new run's own failure at most: the first run's was cleared at the restart.
        EXPECT_LE(session("s").stats.failed_destinations.size(), 1u) << c.name;
        state.processes->with([](ProcessMap& processes) { processes.clear(); });
        state.logs->with([](LogMap& logs) { logs.clear(); });
        // Removing the record file makes the next case's first launch count as the first again, so
        // it fails as intended.
        std::filesystem::remove(record);
    }
}

// A run whose output stops moving is ended by its own reader, with nobody asking for the
// sessions, and restarted by the next pass like a crash.
TEST_F(Supervision, StalledRunIsEndedAndRestarted) {
    // A 300 ms limit lets the child, which prints one progress line and then nothing, be ended by
    // its reader within the test; the normal limit is set back once the child has ended.
    testing::set_stall_limit(milliseconds(300));
    auto record = folder.path() / "launches";
    add_session("s", "record " + record.string() + "\nout frame=1\nout progress=continue\nhang\n");
    start("s");
    const int stalled = child_pid("s");
    ASSERT_TRUE(eventually([&] { return session("s").status == StreamStatus::streaming(); }));
    ASSERT_TRUE(eventually([&] { return process_ended(stalled); })) << "the stalled ffmpeg still runs";
    testing::set_stall_limit(STALL_LIMIT);
    // The reader tells the stall once the child has ended, and the launch may log its own line
    // after the reader's: the line is looked for, not expected last.
    EXPECT_TRUE(eventually([&] {
        Lines lines = log("s");
        return std::find(lines.begin(), lines.end(),
                         "no output for 300 ms: ending ffmpeg so that it can be restarted") != lines.end();
    })) << ::testing::PrintToString(log("s"));
    supervise_sessions(state, pause);
    // One 1000 ms pause: the stalled run is restarted as attempt 1, like a crash.
    EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(1000)}));
    Lines lines = log("s");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "no output for 300 ms — auto-reconnect attempt 1/5"), lines.end())
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(eventually([&] { return launches(record).size() == 2; }));
    // A new child has replaced the stalled one.
    EXPECT_NE(child_pid("s"), stalled);
}

TEST(ReconnectPause, DoublesUpToEightSeconds) {
    // Attempt and expected pause in ms: doubling from 1000 and capped at 8000, so attempts 4 and 5
    // agree.
    const std::pair<std::uint32_t, int> cases[] = {{1, 1000}, {2, 2000}, {3, 4000}, {4, 8000}, {5, 8000}};
    for (auto [attempt, length] : cases) EXPECT_EQ(reconnect_pause(attempt), milliseconds(length)) << attempt;
}

}  // namespace
}  // namespace orvanto::streaming::test
