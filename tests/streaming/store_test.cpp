/*
 * Exercises the session store: loading a sessions file into an AppState, creating, renaming,
 * copying and removing sessions (each saving the file), the per-session logs, the session counts,
 * and what becomes of files that cannot be loaded or saved. Each test starts from the fixture's
 * fresh AppState, which knows no file until load_sessions gives it one; only after that do changes
 * reach the disk. reload() reads the file into a second AppState, so checks see only what was
 * written, never the first state's memory. Reporters are set through free functions rather than on
 * a state, so each test that sets one clears it again before it ends.
 */
#include "streaming/store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "platform/isolated_user.h"
#include "platform/process.h"
#include "streaming/ffmpeg_command.h"
#include "streaming/records_json.h"
#include "support/peer.h"

namespace orvanto::streaming {
namespace {

// Binary mode writes the text byte for byte, which the byte-order mark and NUL cases of LoadRules
// depend on.
void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The store's copies of refused files carry a varying suffix after this prefix, so they are found
// by prefix; an absent folder, as before any save, gives an empty list.
std::vector<std::filesystem::path> damaged_copies(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    if (!std::filesystem::exists(folder)) return found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("sessions.json.damaged-")) found.push_back(entry.path());
    return found;
}

// Only the id and key vary between destinations; the final empty brace is the proxy, left unset so
// that tests can add one where they need it.
StreamConfig destination(std::string id, std::string key = "key") {
    return StreamConfig{std::move(id), "youtube", std::move(key), "rtmp://a.rtmp.youtube.com/live2", 4500,
                        "landscape",   {}};
}

// The fixture makes a video file and a folder holding one .mp4, so that create_session's path
// checks pass, but it never calls load_sessions: each test decides whether the state has a file.
class StoreTest : public ::testing::Test {
protected:
    // The data folder is only named here, not made; FirstRunCreatesTheDataFolderAndAPrivateFile
    // checks that the store makes it.
    StoreTest() : state(create_app_state()) {
        data_folder = temp.path() / "data" / "com.kelmira.zentrova";
        sessions_file = data_folder / "sessions.json";
        video_file = temp.path() / "clip.mp4";
        write_text(video_file, "not really a video");
        video_folder = temp.path() / "videos";
        std::filesystem::create_directories(video_folder);
        write_text(video_folder / "a.mp4", "x");
    }

    // Every session made here has the single destination "d1" and looping on; a failed create is a
    // non-fatal failure and returns an empty id, so that the test carries on.
    std::string create(std::optional<std::string> name = std::nullopt,
                       std::optional<std::string> encoder = std::nullopt) {
        auto id = create_session(state, std::move(name), VideoSource{video_file, false, true}, {destination("d1")},
                                 std::move(encoder));
        EXPECT_TRUE(id.ok()) << id.error();
        return id.ok() ? id.value() : std::string();
    }

    // A missing id fails the expectation and gives a default session, so later checks report
    // differences instead of crashing.
    StreamSession get(const std::string& id) {
        auto session = find_session(state, id);
        EXPECT_TRUE(session.has_value()) << id;
        return session.value_or(StreamSession{});
    }

    // What the next run of the program would load.
    std::vector<StreamSession> reload() {
        // A separate state loaded from the same path sees only what reached the disk.
        AppState next = create_app_state();
        load_sessions(next, sessions_file);
        return collect_sessions(next);
    }

    test::TempDir temp;
    std::filesystem::path data_folder, sessions_file, video_file, video_folder;
    AppState state;
};

// Loading a path that does not exist leaves the list empty and makes neither folder nor file; the
// first create makes both, private by the test helpers' checks.
TEST_F(StoreTest, FirstRunCreatesTheDataFolderAndAPrivateFile) {
    load_sessions(state, sessions_file);
    EXPECT_TRUE(collect_sessions(state).empty());
    EXPECT_FALSE(std::filesystem::exists(data_folder));

    std::string id = create("First");
    ASSERT_TRUE(std::filesystem::exists(sessions_file));
    EXPECT_TRUE(test::file_is_private(sessions_file));
    EXPECT_TRUE(test::folder_is_private(data_folder));
    auto loaded = reload();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].id, id);
    EXPECT_EQ(loaded[0].name, "First");
    EXPECT_TRUE(damaged_copies(data_folder).empty());
}

// Without load_sessions the create succeeds in memory alone, and the data folder stays unmade.
TEST_F(StoreTest, NothingIsWrittenBeforeTheFileIsKnown) {
    std::string id = create();
    EXPECT_FALSE(id.empty());
    EXPECT_FALSE(std::filesystem::exists(data_folder));
}

// Neither the stream key nor the proxy password may appear anywhere in the saved text, yet the
// reloaded destination equals the given one field for field, proxy included.
TEST_F(StoreTest, SecretsAreProtectedOnDiskAndPlainAfterLoading) {
    load_sessions(state, sessions_file);
    StreamConfig proxied = destination("d1", "live_0123456789");
    proxied.proxy = ProxyConfig{"http", "127.0.0.1", 3128, "bob", "s3cr3t-pass"};
    auto id = create_session(state, "Keys", VideoSource{video_file, false, false}, {proxied}, std::nullopt);
    ASSERT_TRUE(id.ok());
    std::string text = test::read_file(sessions_file);
    EXPECT_EQ(text.find("live_0123456789"), std::string::npos);
    EXPECT_EQ(text.find("s3cr3t-pass"), std::string::npos);
    auto loaded = reload();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].streams, std::vector<StreamConfig>{proxied});
}

// Its Error status, auto_reconnect false and encoder "qsv" let
// LoadKeepsStoredFieldsAndResetsRunState tell stored fields, which must survive a load, from run
// state, which must not.
const std::string RECORD_A =
    R"({"id":"a","name":"A","video_source":{"path":"/v.mp4","is_folder":false,"loop_enabled":false},)"
    R"("streams":[],"status":{"Error":"ffmpeg exited with code 1 after 5 retries"},"auto_reconnect":false,"encoder":"qsv"})";
// Same id "a" as RECORD_A, with no auto_reconnect or encoder field; the "same id twice" case loads
// it, so those fields may be absent.
const std::string RECORD_A_LATER =
    R"({"id":"a","name":"A later","video_source":{"path":"/w.mp4","is_folder":false,"loop_enabled":true},)"
    R"("streams":[],"status":"Streaming"})";
// Lacking both name and status: with status added it loads with an empty name, without it the
// whole file is refused.
const std::string RECORD_WITHOUT_STATUS =
    R"({"id":"b","video_source":{"path":"/v.mp4","is_folder":false,"loop_enabled":false},"streams":[]})";

TEST_F(StoreTest, LoadRules) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::string> names;  // of the loaded sessions; none when the file is refused
        bool refused;
    };
    // The first case drops the record's closing brace and appends a status of Idle, giving names
    // "" and "A" after sorting; one bad record refuses the whole file, and so do a byte-order mark
    // or anything after the array, even a NUL.
    const std::vector<Case> cases = {
        {"two records",
         "[" + RECORD_A + "," + RECORD_WITHOUT_STATUS.substr(0, RECORD_WITHOUT_STATUS.size() - 1) +
             R"(,"status":"Idle"}])",
         {"", "A"},
         false},
        {"same id twice: the later wins", "[" + RECORD_A + "," + RECORD_A_LATER + "]", {"A later"}, false},
        {"one record lacks a required field", "[" + RECORD_A + "," + RECORD_WITHOUT_STATUS + "]", {}, true},
        {"text after the array", "[" + RECORD_A + "]\n;", {}, true},
        {"byte-order mark", "\xEF\xBB\xBF[" + RECORD_A + "]", {}, true},
        {"NUL byte after the array", "[" + RECORD_A + "]" + std::string("\0 trailing", 10), {}, true},
        {"not JSON", "sessions", {}, true},
        {"empty file", "", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir folder;
        auto path = folder.path() / "sessions.json";
        write_text(path, c.text);
        AppState fresh = create_app_state();
        load_sessions(fresh, path);
        std::vector<std::string> names;
        for (const auto& session : collect_sessions(fresh)) {
            names.push_back(session.name);
            // Whatever status a record held, every loaded session starts idle with zeroed stats.
            EXPECT_EQ(session.status, StreamStatus::idle());
            EXPECT_EQ(session.stats, SessionStats{});
        }
        // Sorted because the order collect_sessions returns is not relied on.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names);
        auto copies = damaged_copies(folder.path());
        // A refused file is moved away from its path, not copied; a save then starts a new file
        // holding "[]" and leaves the kept copy as it was.
        if (c.refused) {
            // Kept for the user under a name that says so; the next save starts a new file.
            ASSERT_EQ(copies.size(), 1u);
            EXPECT_EQ(test::read_file(copies[0]), c.text);
            EXPECT_FALSE(std::filesystem::exists(path));
            // save_sessions takes the state's map and file directly; load_sessions set the file
            // even though it refused the contents.
            save_sessions(*fresh.sessions, *fresh.sessions_file);
            EXPECT_EQ(test::read_file(path), "[]");
            EXPECT_EQ(test::read_file(copies[0]), c.text);
        } else {
            // An accepted file is left byte for byte as written: loading never rewrites it.
            EXPECT_TRUE(copies.empty());
            EXPECT_EQ(test::read_file(path), c.text);
        }
    }
}

// A sessions file kept elsewhere through a symbolic link (a synced folder, say) goes on
// receiving every save there; the link stays a link.
TEST_F(StoreTest, SavesGoThroughASymbolicLink) {
    // Link targets are written relative to the link's own folder, or absolute through the "<temp>"
    // marker.
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> links;  // link (below temp) -> what it holds
        std::string target;                                      // the file below temp finally named
        bool target_exists;
    };
    const std::vector<Case> cases = {
        {"relative link", {{"data/sessions.json", "../elsewhere/real.json"}}, "elsewhere/real.json", true},
        {"absolute link", {{"data/sessions.json", "<temp>/elsewhere/real.json"}}, "elsewhere/real.json", true},
        {"chain of links",
         {{"data/sessions.json", "../middle/link.json"}, {"middle/link.json", "../elsewhere/real.json"}},
         "elsewhere/real.json",
         true},
        {"dangling link", {{"data/sessions.json", "../elsewhere/real.json"}}, "elsewhere/real.json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir root;
        for (const char* folder : {"data", "middle", "elsewhere"})
            std::filesystem::create_directories(root.path() / folder);
        for (const auto& [link, held] : c.links) {
            std::string text = held;
            // substr(6) drops exactly the six characters of "<temp>".
            if (text.starts_with("<temp>")) text = root.path().string() + text.substr(6);
            std::filesystem::create_symlink(text, root.path() / link);
        }
        auto link = root.path() / "data" / "sessions.json";
        auto target = root.path() / c.target;
        // In the dangling case nothing is written, so the load finds no sessions and the first
        // save has to create the target through the link.
        if (c.target_exists) write_text(target, "[" + RECORD_A + "]");

        AppState run = create_app_state();
        load_sessions(run, link);
        EXPECT_EQ(collect_sessions(run).size(), c.target_exists ? 1u : 0u);
        auto id = create_session(run, "Through the link", VideoSource{video_file, false, true}, {destination("d1")},
                                 std::nullopt);
        ASSERT_TRUE(id.ok()) << id.error();

        // The save wrote the file the link resolves to; had it renamed over the link's path, the
        // link would now be a plain file.
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        for (const auto& [chained, held] : c.links) EXPECT_TRUE(std::filesystem::is_symlink(root.path() / chained));
        AppState next = create_app_state();
        // Loading the target itself counts 2 where it held RECORD_A and 1 where it was dangling,
        // which shows the save reached it.
        load_sessions(next, target);
        EXPECT_EQ(collect_sessions(next).size(), c.target_exists ? 2u : 1u);
        EXPECT_TRUE(damaged_copies(root.path() / "data").empty());
        // The temporary file was made beside the target, and none is left anywhere.
        for (const char* folder : {"data", "middle", "elsewhere"}) {
            // Any leftover temporary name containing ".tmp-" in any of the three folders fails the
            // test.
            for (const auto& entry : std::filesystem::directory_iterator(root.path() / folder))
                EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
        }
    }
}

// Unlike damaged_copies, the folder must exist here.
std::vector<std::filesystem::path> edited_copies(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("sessions.json.edited-")) found.push_back(entry.path());
    return found;
}

// An edit by hand while the program runs: the next save keeps it aside, tells where, and then
// saves the program's own list. Saves that find only what the run wrote keep nothing.
TEST_F(StoreTest, AnEditByHandDuringARunIsKeptAsideAndTold) {
    struct Told {
        std::filesystem::path file, copy;
    };
    std::vector<Told> told;
    // Called with the sessions file and the path of the copy the store kept aside.
    set_outside_change_reporter([&](const std::filesystem::path& file, const std::filesystem::path& copy) {
        told.push_back({file, copy});
    });
    struct Case {
        const char* name;
        bool file_at_start;
    };
    // With a file at start-up the store compares against what it read; without one, only against
    // what this run wrote.
    const Case cases[] = {{"a file read at start-up", true}, {"no file at start-up", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        told.clear();
        std::filesystem::remove_all(data_folder);
        state = create_app_state();
        // A first run saves "First"; a new state then loads that file, so the second run starts
        // from a file it read.
        if (c.file_at_start) {
            load_sessions(state, sessions_file);
            create("First");
            state = create_app_state();
        }
        load_sessions(state, sessions_file);
        // With no file at start-up, this create is the run's own first save.
        const std::string kept = c.file_at_start ? collect_sessions(state)[0].id : create("Kept");
        EXPECT_TRUE(edited_copies(data_folder).empty()) << "the run's own saves keep nothing aside";

        // The user adds a session in an editor: the file as the program wrote it, one more record.
        auto records = nlohmann::json::parse(test::read_file(sessions_file));
        // A copy of the first record with a new id and name stands in for the user's addition.
        auto added = records.at(0);
        added["id"] = "added-by-hand";
        added["name"] = "Added by hand";
        records.push_back(added);
        const std::string edited = records.dump(2);
        write_text(sessions_file, edited);

        // The rename's save finds the file unlike anything this run read or wrote: it copies the
        // file aside, reports once, then writes the program's own list, which does not hold the
        // hand-added record (hence one session on reload).
        ASSERT_TRUE(set_session_name(state, kept, "Renamed").ok());
        auto copies = edited_copies(data_folder);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(test::read_file(copies[0]), edited);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].file, sessions_file);
        EXPECT_EQ(told[0].copy, copies[0]);
        auto saved = reload();
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0].name, "Renamed");

        // The file now holds what the run wrote last, so this save neither copies nor reports.
        ASSERT_TRUE(set_session_name(state, kept, "Again").ok());
        EXPECT_EQ(edited_copies(data_folder).size(), 1u) << "nothing changed outside since";
        EXPECT_EQ(told.size(), 1u);
    }
    // The reporter captures this test's `told` by reference, so it must not outlive the test.
    set_outside_change_reporter({});
}

// A broken target behind a link: the damaged copy lands beside the target, the link stays, and the
// next save writes a new target through it.
TEST_F(StoreTest, ADamagedFileBehindALinkIsKeptBesideItsTarget) {
    std::filesystem::create_directories(data_folder);
    auto elsewhere = temp.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    write_text(elsewhere / "sessions.json", "broken");
    std::filesystem::create_symlink(elsewhere / "sessions.json", sessions_file);

    load_sessions(state, sessions_file);
    auto copies = damaged_copies(elsewhere);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(test::read_file(copies[0]), "broken");
    EXPECT_TRUE(std::filesystem::is_symlink(sessions_file));
    create("After");
    EXPECT_TRUE(std::filesystem::is_symlink(sessions_file));
    EXPECT_EQ(reload().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "sessions.json"));
}

// What the user is told at start-up of a file the run did not load: a file that cannot be read is
// kept where it is and nothing is saved over it (a folder at its path stands in for another
// user's file here, which root could read: store_secrets_test has that one); a damaged one is moved
// aside and the copy named.
TEST_F(StoreTest, AFileThatIsNotLoadedIsToldWithWhatBecameOfIt) {
    // The reporters and the checks below share this mutex around `told`.
    std::mutex mutex;
    std::vector<std::string> told;
    set_save_failure_reporter([&](const std::filesystem::path& file, const std::string& reason) {
        std::lock_guard guard(mutex);
        told.push_back("kept " + file.string() + ": " + reason);
    });
    set_damaged_file_reporter(
        [&](const std::filesystem::path& file, const std::filesystem::path& copy, const std::string& reason) {
            std::lock_guard guard(mutex);
            told.push_back("moved " + file.string() + " to " + copy.string() + ": " + reason);
        });
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"cannot be read", [](const auto& path) { std::filesystem::create_directories(path / "inside"); }, true},
        {"damaged", [](const auto& path) { write_text(path, "[{\"id\":"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir folder;
        auto path = folder.path() / "sessions.json";
        c.make(path);
        told.clear();
        AppState fresh = create_app_state();
        ::testing::internal::CaptureStderr();
        load_sessions(fresh, path);
        std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(collect_sessions(fresh).empty());
        auto copies = damaged_copies(folder.path());
        std::lock_guard guard(mutex);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        if (c.kept) {
            EXPECT_TRUE(copies.empty());
            EXPECT_EQ(told[0].find("kept " + path.string() + ": it cannot be read and is kept as it is ("), 0u)
                << told[0];
            // Nothing of this run goes over it.
            save_sessions(*fresh.sessions, *fresh.sessions_file);
            EXPECT_TRUE(std::filesystem::is_directory(path / "inside"));
        } else {
            ASSERT_EQ(copies.size(), 1u);
            EXPECT_EQ(told[0].find("moved " + path.string() + " to " + copies[0].string() + ": "), 0u) << told[0];
            // The line on standard error names the copy, so the user can find it.
            EXPECT_NE(errors.find(copies[0].string()), std::string::npos) << errors;
        }
    }
    set_save_failure_reporter(nullptr);
    set_damaged_file_reporter(nullptr);
}

// A load keeps auto_reconnect and encoder from the record but resets status, reconnect attempts
// and stop_requested.
TEST_F(StoreTest, LoadKeepsStoredFieldsAndResetsRunState) {
    std::filesystem::create_directories(data_folder);
    write_text(sessions_file, "[" + RECORD_A + "]");
    load_sessions(state, sessions_file);
    StreamSession session = get("a");
    EXPECT_EQ(session.status, StreamStatus::idle());
    EXPECT_FALSE(session.auto_reconnect);
    EXPECT_EQ(session.encoder, "qsv");
    EXPECT_EQ(session.reconnect_attempts, 0u);
    EXPECT_FALSE(session.stop_requested);
}

// Each run's damaged file gets its own name, and comparing the contents as a set shows neither
// copy overwrote the other.
TEST_F(StoreTest, SecondDamagedFileGetsItsOwnName) {
    std::filesystem::create_directories(data_folder);
    for (int run = 0; run < 2; ++run) {
        write_text(sessions_file, "broken " + std::to_string(run));
        AppState fresh = create_app_state();
        load_sessions(fresh, sessions_file);
    }
    auto copies = damaged_copies(data_folder);
    ASSERT_EQ(copies.size(), 2u);
    std::set<std::string> contents{test::read_file(copies[0]), test::read_file(copies[1])};
    EXPECT_EQ(contents, (std::set<std::string>{"broken 0", "broken 1"}));
}

// Each case trips the first check in the order the cases list them, for example a missing file
// with no destinations reports the file, not the destinations; no failed create adds a session or
// writes the file, although the state has one.
TEST_F(StoreTest, CreateChecksInOrder) {
    load_sessions(state, sessions_file);
    auto empty_folder = temp.path() / "empty";
    std::filesystem::create_directories(empty_folder);
    write_text(empty_folder / "notes.txt", "not a video");
    struct Case {
        VideoSource source;
        std::vector<StreamConfig> streams;
        std::string error;
    };
    // The explicit length keeps the NUL and what follows; a plain literal would end at the NUL.
    const std::string nul_and_more("\0junk", 5);
    const std::vector<Case> cases = {
        {{video_file.string() + nul_and_more, false, false}, {destination("d")}, std::string(NUL_IN_PATH_TEXT)},
        {{video_folder.string() + nul_and_more, true, false}, {destination("d")}, std::string(NUL_IN_PATH_TEXT)},
        {{video_file, true, false}, {destination("d")}, "Folder does not exist"},
        {{temp.path() / "missing", true, false}, {destination("d")}, "Folder does not exist"},
        {{empty_folder, true, false}, {destination("d")}, "Folder has no supported video files"},
        {{video_folder, false, false}, {destination("d")}, "Video file does not exist"},
        {{temp.path() / "missing.mp4", false, false}, {}, "Video file does not exist"},
        {{video_file, false, false}, {}, "At least one destination is required"},
        {{video_folder, true, false}, {}, "At least one destination is required"},
        // A NUL would cut ffmpeg's argument there: refused now, not only at the first start.
        {{video_file, false, false},
         {destination("d"), destination("e", "key" + nul_and_more)},
         std::string(NUL_IN_DESTINATION_TEXT)},
        {{video_file, false, false},
         {[&] {
             auto custom = destination("d");
             custom.rtmp_url = "rtmp://127.0.0.1/live" + nul_and_more;
             return custom;
         }()},
         std::string(NUL_IN_DESTINATION_TEXT)},
    };
    for (const auto& c : cases) {
        auto id = create_session(state, "x", c.source, c.streams, std::nullopt);
        ASSERT_FALSE(id.ok()) << c.error;
        EXPECT_EQ(id.error(), c.error);
    }
    EXPECT_TRUE(collect_sessions(state).empty());
    EXPECT_FALSE(std::filesystem::exists(sessions_file));

    // The video folder with looping on passes every check and needs no name.
    auto id = create_session(state, std::nullopt, {video_folder, true, true}, {destination("d")}, std::nullopt);
    ASSERT_TRUE(id.ok()) << id.error();
}

// Name and encoder are trimmed at both ends (the trailing multibyte character too, as the expected
// name shows); the streams keep their given order and the proxy without user or password.
TEST_F(StoreTest, CreateBuildsAnIdleSessionFromWhatWasGiven) {
    load_sessions(state, sessions_file);
    std::vector<StreamConfig> streams = {destination("zz9"), destination("a1")};
    streams[1].proxy = ProxyConfig{"socks5", "h", 1080, {}, {}};
    auto id = create_session(state, "  Morning show \xE3\x80\x80", {video_file, false, true}, streams, " nvenc\t");
    ASSERT_TRUE(id.ok());
    StreamSession session = get(id.value());
    EXPECT_EQ(session.id, id.value());
    EXPECT_EQ(session.name, "Morning show");
    EXPECT_EQ(session.encoder, "nvenc");
    EXPECT_EQ(session.streams, streams);
    EXPECT_EQ(session.video_source, (VideoSource{video_file, false, true}));
    EXPECT_EQ(session.status, StreamStatus::idle());
    EXPECT_TRUE(session.auto_reconnect);
}

// Names are "Stream N" with N the number of sessions held after the create: the blank one is the
// third, so "Stream 3". An absent, empty or blank encoder, even one with a non-breaking space,
// becomes "x264".
TEST_F(StoreTest, DefaultNamesAndEncoders) {
    load_sessions(state, sessions_file);
    std::string first = create();
    create("named");
    EXPECT_EQ(get(create("   ")).name, "Stream 3");
    EXPECT_EQ(get(first).name, "Stream 1");
    EXPECT_EQ(get(first).encoder, "x264");
    EXPECT_EQ(get(create(std::nullopt, "")).encoder, "x264");
    EXPECT_EQ(get(create(std::nullopt, " \u00a0 ")).encoder, "x264");
}

// Three creates give Stream 1, 2 and 3; removing the first leaves two, so the next create is also
// "Stream 3": default names can repeat.
TEST_F(StoreTest, DefaultNameCountsTheSessionsHeld) {
    load_sessions(state, sessions_file);
    std::string first = create();
    create();
    std::string third = create();
    ASSERT_TRUE(remove_session(state, first).ok());
    EXPECT_EQ(get(create()).name, get(third).name);
}

// The blank-name check comes before the lookup, so an unknown id with a blank name reports the
// name; the trimmed new name is saved.
TEST_F(StoreTest, Rename) {
    load_sessions(state, sessions_file);
    std::string id = create("old");
    EXPECT_EQ(set_session_name(state, "unknown", " \t ").error(), "Name cannot be empty");
    EXPECT_EQ(set_session_name(state, "unknown", "x").error(), "Session not found");
    EXPECT_EQ(set_session_name(state, id, "").error(), "Name cannot be empty");
    ASSERT_TRUE(set_session_name(state, id, "  new name  ").ok());
    EXPECT_EQ(get(id).name, "new name");
    EXPECT_EQ(reload().at(0).name, "new name");
}

// Lower-case hex only, with version nibble 4 and a variant nibble of 8, 9, a or b.
bool is_uuid_v4(const std::string& text) {
    static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(text, form);
}

TEST_F(StoreTest, DuplicateGetsNewIdsAndKeepsEverythingElse) {
    load_sessions(state, sessions_file);
    auto id = create_session(state, "Show", {video_file, false, true},
                             {destination("d1", "k1"), destination("d2", "k2")}, "amf");
    ASSERT_TRUE(id.ok());
    // with() gives locked access to the map, used here to give the source run state that a copy
    // must not take on.
    state.sessions->with([&](SessionMap& map) {
        map[id.value()].auto_reconnect = false;
        map[id.value()].status = StreamStatus::streaming();
        map[id.value()].stats.frames = 99;
    });

    // The copy gets new ids for itself and each destination and resets status and stats, but keeps
    // auto_reconnect false, the encoder, the source and every other destination field.
    auto copy_id = copy_session(state, id.value());
    ASSERT_TRUE(copy_id.ok());
    StreamSession source = get(id.value());
    StreamSession copy = get(copy_id.value());
    EXPECT_TRUE(is_uuid_v4(copy.id));
    EXPECT_NE(copy.id, source.id);
    EXPECT_EQ(copy.name, "Show (copy)");
    EXPECT_EQ(copy.status, StreamStatus::idle());
    EXPECT_EQ(copy.stats, SessionStats{});
    EXPECT_FALSE(copy.auto_reconnect);
    EXPECT_EQ(copy.encoder, "amf");
    EXPECT_EQ(copy.video_source, source.video_source);
    ASSERT_EQ(copy.streams.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(is_uuid_v4(copy.streams[i].id));
        StreamConfig expected = source.streams[i];
        expected.id = copy.streams[i].id;
        EXPECT_EQ(copy.streams[i], expected);
    }
    EXPECT_NE(copy.streams[0].id, copy.streams[1].id);
    // Each copy appends " (copy)" to the name it copies, so copying a copy gives two.
    EXPECT_EQ(get(copy_session(state, copy.id).value()).name, "Show (copy) (copy)");
    EXPECT_EQ(source.status, StreamStatus::streaming());
    EXPECT_EQ(copy_session(state, "unknown").error(), "Session not found");
    // Original and two copies: three records saved.
    EXPECT_EQ(reload().size(), 3u);
}

// Even for an unknown id, the stop that comes first saves, so the file holds "[]", the empty list
// loaded from a missing path.
TEST_F(StoreTest, DeleteOfAnUnknownIdStillSavesThroughTheStop) {
    load_sessions(state, sessions_file);
    EXPECT_EQ(remove_session(state, "unknown").error(), "Session not found");
    EXPECT_EQ(test::read_file(sessions_file), "[]");
    EXPECT_TRUE(read_session_log(state, "unknown").empty());
}

// Removing a session removes its log; removing it a second time reports it as not found.
TEST_F(StoreTest, DeleteRemovesTheSessionAndItsLog) {
    load_sessions(state, sessions_file);
    std::string keep = create("keep");
    std::string gone = create("gone");
    append_log(*state.logs, gone, "a line");
    ASSERT_TRUE(remove_session(state, gone).ok());
    EXPECT_FALSE(find_session(state, gone).has_value());
    EXPECT_TRUE(read_session_log(state, gone).empty());
    auto loaded = reload();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].id, keep);
    EXPECT_EQ(remove_session(state, gone).error(), "Session not found");
}

TEST_F(StoreTest, DeleteOfARunningSessionStopsItBeforeTheRecordGoes) {
    load_sessions(state, sessions_file);
    std::string id = create("running");
    // A real child stands in for a running stream, so the removal has to kill and reap it before
    // dropping the record.
    auto child = platform::spawn_process({"sleep", {"1000"}});
    ASSERT_TRUE(child.ok()) << child.error();
    // The pid is read before the child is moved into the process map.
    const int pid = child->pid();
    state.processes->with([&](ProcessMap& processes) { processes.emplace(id, std::move(child.value())); });
    state.sessions->with([&](SessionMap& map) { map[id].status = StreamStatus::streaming(); });

    ASSERT_TRUE(remove_session(state, id).ok());
    EXPECT_TRUE(state.processes->lock()->empty());
    EXPECT_TRUE(test::process_has_ended(pid));  // killed and reaped
    // The stop's own "stream stopped" line went with the log.
    EXPECT_TRUE(read_session_log(state, id).empty());
    EXPECT_TRUE(reload().empty());
}

TEST_F(StoreTest, LogKeepsTheLatestLines) {
    for (int i = 1; i <= 251; ++i) append_log(*state.logs, "s", "line " + std::to_string(i));
    auto lines = read_session_log(state, "s");
    ASSERT_EQ(lines.size(), MAX_LOG_LINES);
    EXPECT_EQ(lines.front(), "line 2");
    EXPECT_EQ(lines.back(), "line 251");
    EXPECT_TRUE(read_session_log(state, "other").empty());
    append_log(*state.logs, "other", "  kept exactly as given \n");
    EXPECT_EQ(read_session_log(state, "other"), std::vector<std::string>{"  kept exactly as given \n"});
}

// A session counts as live once its output moves (Streaming), not while it is Starting; a quit
// would stop both.
TEST_F(StoreTest, CountsLiveAndRunningSessions) {
    // One session in each of five statuses, ids "0" to "4", so each count shows which statuses it
    // includes: one for live, two for running.
    state.sessions->with([](SessionMap& map) {
        int n = 0;
        for (auto status : {StreamStatus::starting(), StreamStatus::streaming(), StreamStatus::stopping(),
                            StreamStatus::idle(), StreamStatus::error("x")}) {
            StreamSession session;
            session.id = std::to_string(n++);
            session.status = status;
            map[session.id] = session;
        }
    });
    EXPECT_EQ(count_active_streams(state), 1u);
    EXPECT_EQ(count_running_streams(state), 2u);
}

TEST(Uuid, IsVersionFourInTheHyphenatedForm) {
    std::set<std::string> seen;
    // A thousand ids, all well-formed and no two alike.
    for (int i = 0; i < 1000; ++i) {
        std::string id = new_uuid_v4();
        ASSERT_TRUE(is_uuid_v4(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

// Eight threads each create ten sessions, each create saving: the file must end with all 80 and
// the folder with sessions.json alone, with no temporary file left.
TEST_F(StoreTest, ConcurrentSavesLeaveTheLatestWholeFile) {
    load_sessions(state, sessions_file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) create();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(reload().size(), 80u);
    std::size_t files = std::distance(std::filesystem::directory_iterator(data_folder), {});
    EXPECT_EQ(files, 1u);  // no temporary file left behind
}

// A failing save is told once when saving starts to fail and again only after a save succeeded
// in between, each time on standard error and to the reporter the shell sets, with the file and
// the reason. A folder where the file should go makes the save fail whoever runs the test.
TEST_F(StoreTest, AFailingSaveIsToldWhenSavingStartsToFail) {
    std::mutex mutex;
    std::vector<std::pair<std::filesystem::path, std::string>> told;
    set_save_failure_reporter([&](const std::filesystem::path& file, const std::string& reason) {
        std::lock_guard guard(mutex);
        told.emplace_back(file, reason);
    });
    load_sessions(state, sessions_file);
    std::string id = create("First");
    // A folder at the file's path makes the save fail even for root, which permissions would not
    // stop.
    auto block = [&] {
        std::filesystem::remove(sessions_file);
        std::filesystem::create_directory(sessions_file);
    };
    auto unblock = [&] { std::filesystem::remove(sessions_file); };
    struct Step {
        std::string name;
        std::function<void()> before;
        bool saved;
        std::size_t told;  // reports so far
    };
    // The report count rises only at the first failure and at the first failure after a save
    // succeeded.
    const std::vector<Step> steps = {
        {"first failure", block, false, 1},
        {"failing again", [] {}, false, 1},
        {"failing once more", [] {}, false, 1},
        {"saving again", unblock, true, 1},
        {"failing after having saved", block, false, 2},
    };
    int names = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.before();
        ::testing::internal::CaptureStderr();
        // The rename succeeds in memory even when its save fails.
        ASSERT_TRUE(set_session_name(state, id, "Name " + std::to_string(++names)).ok());
        std::string errors = ::testing::internal::GetCapturedStderr();
        std::lock_guard guard(mutex);
        ASSERT_EQ(told.size(), step.told);
        const bool new_report = step.name == "first failure" || step.name == "failing after having saved";
        if (new_report) {
            EXPECT_EQ(told.back().first, sessions_file);
            EXPECT_NE(told.back().second.find(sessions_file.string()), std::string::npos) << told.back().second;
            // The line on standard error carries the same reason the reporter got.
            EXPECT_EQ(errors, "sessions file: changes cannot be saved to " + sessions_file.string() + ": " +
                                  told.back().second + "\n");
        } else {
            EXPECT_EQ(errors, "");
        }
        if (step.saved) {
            // After unblocking, the file holds the latest name, "Name 4".
            EXPECT_EQ(reload().at(0).name, "Name " + std::to_string(names));
        }
    }
    set_save_failure_reporter(nullptr);
    // The last step left an empty folder at the file's path; removing it restores the path.
    unblock();
}

}  // namespace
}  // namespace orvanto::streaming
