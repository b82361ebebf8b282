// Every command given wrong types, missing keys, huge texts and unknown names, through the test
// host over HTTP as the page sends them: each answers its error text and changes nothing, neither
// the sessions file, nor the session list, nor a log.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "system/host_fixture.h"

#ifndef ORVANTO_TESTHOST
#error "ORVANTO_TESTHOST must name the test host executable"
#endif

namespace orvanto::test {
namespace {

using nlohmann::json;

// BadInput shares one host, one home folder and two sessions across the whole suite, so every call
// in the test runs against the same state. That is why each call must leave that state as it found
// it, and why the test compares a full snapshot after every call rather than once at the end.
class BadInput : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home = new TempDir("orvanto-bad-input");
        host = new TestHostProcess(ORVANTO_TESTHOST, home->path());
        video = home->path() / "video.mp4";
        std::ofstream(video) << "the extension is all that is looked at";
        for (const char* name : {"First", "Second"}) {
            ids.push_back(
                host->call("create_stream_session", session_args(name, video, {"rtmp://127.0.0.1:1/live"}, {name}))
                    .get<std::string>());
        }
        // Gives the first session a log, which a stray command must not touch either.
        host->call("stop_stream", {{"sessionId", ids[0]}});
    }
    // The host object is destroyed before the folder it was started in is removed. Clearing ids
    // lets a repeated run of the suite start again from an empty list instead of four ids.
    static void TearDownTestSuite() {
        delete host;
        delete home;
        ids.clear();
    }

    // Three views of the state compared as one through the defaulted operator==: the sessions file
    // as stored, the answer of list_sessions, and each session's logs in the order of ids.
    struct Snapshot {
        json file;
        json sessions;
        std::vector<json> logs;
        bool operator==(const Snapshot&) const = default;
    };

    // The sessions file with its sealed values blanked: each save seals them anew with a fresh
    // nonce, and list_sessions shows them in clear anyway.
    static json stored_sessions() {
        // parse throws on a file that is not valid JSON, so a call that left a broken file fails
        // the test at this point instead of comparing.
        json stored = json::parse(read_file(TestHostProcess::data_folder(home->path()) / "sessions.json"));
        for (auto& session : stored) {
            // at("streams") throws if a stored session has no streams. operator[] on a stream
            // without a proxy key inserts a null there, but it does so in every snapshot alike, so
            // comparisons stay consistent.
            for (auto& stream : session.at("streams")) {
                stream["stream_key"] = "sealed";
                if (stream["proxy"].is_object()) stream["proxy"]["password"] = "sealed";
            }
        }
        // Sorting by id makes the comparison ignore storage order: a rewrite that lists Second
        // before First still equals the earlier snapshot.
        std::sort(stored.begin(), stored.end(), [](const json& a, const json& b) { return a.at("id") < b.at("id"); });
        return stored;
    }

    static Snapshot snapshot() {
        Snapshot taken;
        taken.file = stored_sessions();
        // list_sessions is sorted for the same reason. get_logs is asked per id in the order of
        // ids, so logs[0] is always the log of the session stopped during setup.
        taken.sessions = host->call("list_sessions");
        std::sort(taken.sessions.begin(), taken.sessions.end(),
                  [](const json& a, const json& b) { return a.at("id") < b.at("id"); });
        for (const auto& id : ids) taken.logs.push_back(host->call("get_logs", {{"sessionId", id}}));
        return taken;
    }

    // The members are static because SetUpTestSuite and TearDownTestSuite are static. They are raw
    // pointers so the host and folder live for the whole suite rather than for one test.
    static inline TempDir* home = nullptr;
    static inline TestHostProcess* host = nullptr;
    static inline std::filesystem::path video;
    static inline std::vector<std::string> ids;
};

// Builds the error text the host answers when a key cannot be read. For example, invalid("name",
// "rename_session", "r") gives "invalid args `name` for command `rename_session`: r".
std::string invalid(const std::string& key, const std::string& command, const std::string& reason) {
    return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

// A missing key is reported as an invalid one whose reason repeats the command and the key.
// missing("sessionId", "get_logs") reads "invalid args `sessionId` for command `get_logs`: command
// get_logs missing required key sessionId".
std::string missing(const std::string& key, const std::string& command) {
    return invalid(key, command, "command " + command + " missing required key " + key);
}

TEST_F(BadInput, EveryCommandAnswersItsErrorAndChangesNothing) {
    // The session stopped in setup serves as the real id, for cases that must fail on some other
    // key even though the id exists.
    const std::string id = ids[0];
    // That is 3 * 1024 * 1024 = 3145728 characters.
    const std::string huge(3 * 1024 * 1024, 'x');  // a few MB, as a pasted file would be
    // What an error text repeats of a long value: its start and an ellipsis.
    const std::string huge_shown = std::string(200, 'x') + "\u2026";
    const json destination = {
        {"id", "d"}, {"platform", "custom"}, {"stream_key", "k"}, {"rtmp_url", "rtmp://127.0.0.1:1/live"}};
    // Every field of this destination is huge. A case using it shows the host refuses it for
    // another reason (the missing video) without echoing any of these values.
    const json huge_destination = {{"id", huge}, {"platform", huge}, {"stream_key", huge}, {"rtmp_url", huge}};
    const json proxy = {{"host", "127.0.0.1"}, {"port", 1}};
    // A valid argument object with some keys changed and some left out.
    auto create = [&](json changes, std::vector<std::string> left_out = {}) {
        // Baseline arguments that create_stream_session would accept: a path to the written file,
        // not a folder, looping on, and one valid destination.
        json args = {{"videoPath", video.string()},
                     {"isFolder", false},
                     {"loopEnabled", true},
                     {"streams", json::array({destination})}};
        // A braced empty change list arrives as a null json, not an object. The check therefore
        // leaves args untouched for create({}), and update only overwrites or adds keys when real
        // changes are given.
        if (changes.is_object()) args.update(changes);
        // erase of an absent key does nothing, so left_out may name a key the baseline lacks, such
        // as name, and only strips the closing brace position used below.
        for (const auto& key : left_out) args.erase(key);
        return args.dump();
    };

    // Built as text: the library's own writer recurses once per level.
    auto nested = [](char open, std::size_t depth, std::string_view inner = "") {
        // Each '{' level adds five characters ({"x":) plus one closing brace, so six per level
        // bounds the size. A '[' level needs only two.
        std::string text;
        text.reserve(depth * 6 + inner.size());
        // For depth 2, '[' gives [[]] and '{' gives {"x":{"x":0}}. A non-empty inner value
        // replaces the innermost empty array or 0.
        for (std::size_t i = 0; i < depth; ++i) text += open == '[' ? "[" : "{\"x\":";
        text += inner.empty() ? (open == '[' ? "" : "0") : inner;
        text.append(depth, open == '[' ? ']' : '}');
        return text;
    };
    const std::size_t deep = 200000;  // 400 KB of brackets

    // Each case holds a raw command name, a raw body and the exact error expected. The command is
    // placed in the request as given, so %20 and %00 reach the host as a space and a NUL, which
    // the expected texts then show.
    struct Case {
        std::string command;
        std::string body;
        std::string error;
    };
    // The strings holding a NUL are built with explicit lengths (30 and 10); a plain literal would
    // end at the NUL. Bodies of nested text are spliced in by cutting the last brace off create's
    // output, so no json object ever holds the deep value.
    const std::vector<Case> cases = {
        // Unknown names: exact, case-sensitive, untrimmed.
        {"List_sessions", "{}", "Command List_sessions not found"},
        {"list_sessions%20", "{}", "Command list_sessions  not found"},
        {"", "{}", "Command  not found"},
        {"get_session%00", R"({"sessionId":"x"})", std::string("Command get_session\0 not found", 30)},
        {std::string(20000, 'n'), "{}", "Command " + std::string(200, 'n') + "\u2026 not found"},
        {"list_sessions", "{\"unterminated", "arguments are not valid JSON"},
        {"get_session", json{{"sessionId", id}}.dump() + std::string("\0 trailing", 10),
         "arguments are not valid JSON"},
        {"get_session", nested('[', deep), missing("sessionId", "get_session")},
        {"get_session", "[\"" + id + "\"]", missing("sessionId", "get_session")},
        {"get_logs", json(huge).dump(), missing("sessionId", "get_logs")},

        {"create_stream_session", create({}, {"videoPath"}), missing("videoPath", "create_stream_session")},
        {"create_stream_session", create({{"videoPath", 5}}),
         invalid("videoPath", "create_stream_session", "invalid type: integer `5`, expected a string")},
        {"create_stream_session", create({{"isFolder", "yes"}}),
         invalid("isFolder", "create_stream_session", "invalid type: string \"yes\", expected a boolean")},
        {"create_stream_session", create({{"loopEnabled", huge}}),
         invalid("loopEnabled", "create_stream_session",
                 "invalid type: string \"" + huge_shown + "\", expected a boolean")},
        {"create_stream_session", create({}, {"loopEnabled"}), missing("loopEnabled", "create_stream_session")},
        {"create_stream_session", create({{"streams", destination}}),
         invalid("streams", "create_stream_session", "invalid type: map, expected a sequence")},
        {"create_stream_session", create({}, {"streams"}), missing("streams", "create_stream_session")},
        {"create_stream_session", create({{"name", json::array({"x"})}}),
         invalid("name", "create_stream_session", "invalid type: sequence, expected a string")},
        {"create_stream_session", create({{"encoder", 1.5}}),
         invalid("encoder", "create_stream_session", "invalid type: floating point `1.5`, expected a string")},
        // A bad destination after a good one: the reader's message alone, nothing created.
        {"create_stream_session",
         create({{"streams",
                  json::array({destination, {{"id", "d2"}, {"platform", "custom"}, {"rtmp_url", "rtmp://x"}}})}}),
         "missing field `stream_key`"},
        {"create_stream_session", create({{"streams", json::array({destination, 5})}}),
         "invalid type: integer `5`, expected struct StreamConfig"},
        // Nested far deeper than any page sends: read where they stand, never copied or written.
        {"create_stream_session", R"({"streams":)" + nested('[', deep) + "}",
         missing("videoPath", "create_stream_session")},
        {"create_stream_session",
         create({}, {"streams"}).substr(0, create({}, {"streams"}).size() - 1) + R"(,"streams":)" + nested('[', deep) +
             "}",
         "invalid type: sequence, expected a string"},
        {"create_stream_session",
         create({}, {"streams"}).substr(0, create({}, {"streams"}).size() - 1) + R"(,"streams":[)" + nested('{', deep) +
             "]}",
         "missing field `id`"},
        {"create_stream_session",
         create({}, {"name"}).substr(0, create({}, {"name"}).size() - 1) + R"(,"name":)" + nested('{', deep) + "}",
         invalid("name", "create_stream_session", "invalid type: map, expected a string")},
        {"create_stream_session", create({{"streams", json::array()}, {"name", huge}}),
         "At least one destination is required"},
        {"create_stream_session",
         create({{"videoPath", "/nonexistent/" + huge}, {"streams", json::array({huge_destination})}}),
         "Video file does not exist"},
        {"create_stream_session", create({{"isFolder", true}, {"encoder", huge}}), "Folder does not exist"},

        {"rename_session", json{{"sessionId", id}}.dump(), missing("name", "rename_session")},
        {"rename_session", json{{"name", "New"}}.dump(), missing("sessionId", "rename_session")},
        {"rename_session", json{{"sessionId", id}, {"name", " \t\n\u3000 "}}.dump(), "Name cannot be empty"},
        {"rename_session", json{{"sessionId", 12}, {"name", "New"}}.dump(),
         invalid("sessionId", "rename_session", "invalid type: integer `12`, expected a string")},
        {"rename_session", json{{"sessionId", id}, {"name", false}}.dump(),
         invalid("name", "rename_session", "invalid type: boolean `false`, expected a string")},
        {"rename_session", json{{"sessionId", huge}, {"name", huge}}.dump(), "Session not found"},
        {"rename_session", json{{"sessionId", id.substr(0, 35)}, {"name", "New"}}.dump(), "Session not found"},

        {"duplicate_session", json{{"sessionId", nullptr}}.dump(),
         invalid("sessionId", "duplicate_session", "invalid type: null, expected a string")},
        {"duplicate_session", json{{"sessionId", huge}}.dump(), "Session not found"},
        {"duplicate_session", json{{"sessionid", id}}.dump(), missing("sessionId", "duplicate_session")},

        {"start_stream", "{}", missing("sessionId", "start_stream")},
        {"start_stream", json{{"sessionId", {{"id", id}}}}.dump(),
         invalid("sessionId", "start_stream", "invalid type: map, expected a string")},
        {"start_stream", json{{"sessionId", huge}}.dump(), "Session not found"},
        {"start_stream", json{{"sessionId", " " + id}}.dump(), "Session not found"},

        {"stop_stream", json{{"sessionId", true}}.dump(),
         invalid("sessionId", "stop_stream", "invalid type: boolean `true`, expected a string")},
        {"stop_stream", "null", missing("sessionId", "stop_stream")},

        {"get_session", json{{"sessionId", 1.5}}.dump(),
         invalid("sessionId", "get_session", "invalid type: floating point `1.5`, expected a string")},
        {"get_session", json{{"sessionId", huge}}.dump(), "Session not found"},

        // A delete of an unknown id stops nothing and rewrites the file with what it held.
        {"delete_session", json{{"sessionId", huge}}.dump(), "Session not found"},
        {"delete_session", json{{"sessionId", json::array({id})}}.dump(),
         invalid("sessionId", "delete_session", "invalid type: sequence, expected a string")},
        {"delete_session", "{}", missing("sessionId", "delete_session")},

        {"get_logs", json{{"sessionId", json::array()}}.dump(),
         invalid("sessionId", "get_logs", "invalid type: sequence, expected a string")},

        // All refused before any connection is made.
        {"test_proxy", "{}", missing("proxy", "test_proxy")},
        {"test_proxy", json{{"proxy", huge}}.dump(),
         invalid("proxy", "test_proxy", "invalid type: string \"" + huge_shown + "\", expected struct ProxyConfig")},
        {"test_proxy", json{{"proxy", {{"host", "127.0.0.1"}, {"port", huge}}}}.dump(),
         invalid("proxy", "test_proxy", "invalid type: string \"" + huge_shown + "\", expected u16")},
        {"test_proxy", json{{"proxy", {{"host", huge}}}}.dump(),
         invalid("proxy", "test_proxy", "missing field `port`")},
        {"test_proxy", R"({"proxy":)" + nested('[', deep) + "}",
         invalid("proxy", "test_proxy", "invalid type: sequence, expected a string")},
        {"test_proxy", R"({"proxy":{"host":"127.0.0.1","port":1,"username":)" + nested('[', deep) + "}}",
         invalid("proxy", "test_proxy", "invalid type: sequence, expected a string")},
        {"test_proxy", json{{"proxy", {{"host", "127.0.0.1"}, {"port", 65536}}}}.dump(),
         invalid("proxy", "test_proxy", "invalid value: integer `65536`, expected u16")},
        {"test_proxy", json{{"proxy", proxy}, {"targetPort", 70000}}.dump(),
         invalid("targetPort", "test_proxy", "invalid value: integer `70000`, expected u16")},
        {"test_proxy", json{{"proxy", proxy}, {"targetHost", huge.size()}}.dump(),
         invalid("targetHost", "test_proxy",
                 "invalid type: integer `" + std::to_string(huge.size()) + "`, expected a string")},

        // Only whole paths are listed, and no name the system would cut at a NUL.
        {"browse_folder", json{{"path", 5}}.dump(),
         invalid("path", "browse_folder", "invalid type: integer `5`, expected a string")},
        {"browse_folder", json{{"path", "videos"}}.dump(), "The path must be absolute"},
        {"browse_folder", json{{"path", "../.."}}.dump(), "The path must be absolute"},
        {"browse_folder", json{{"path", std::string("/\0etc", 5)}}.dump(), "The path contains a NUL character"},
        {"browse_folder", json{{"path", "/" + huge}}.dump(),
         "Cannot read /" + huge + ": File name too long (os error 36)"},
        {"browse_folder", json{{"path", video.string()}}.dump(),
         "Cannot read " + video.string() + ": Not a directory (os error 20)"},

        {"set_auto_start", "{}", missing("enabled", "set_auto_start")},
        {"set_auto_start", json{{"enabled", "true"}}.dump(),
         invalid("enabled", "set_auto_start", "invalid type: string \"true\", expected a boolean")},
        {"set_auto_start", json{{"enabled", 1}}.dump(),
         invalid("enabled", "set_auto_start", "invalid type: integer `1`, expected a boolean")},
    };

    // Both sizes must be 2 before any case runs, so a setup that created fewer sessions stops
    // here. Otherwise every case would pass trivially against an empty state.
    const Snapshot before = snapshot();
    ASSERT_EQ(before.sessions.size(), 2u);
    ASSERT_EQ(before.file.size(), 2u);
    for (const auto& c : cases) {
        // The trace shows at most 40 characters of the command and 160 of the body, so failures in
        // the multi-megabyte cases stay readable. substr returns shorter strings whole.
        std::string shown = c.command.substr(0, 40) + " " + c.body.substr(0, 160);
        SCOPED_TRACE(shown);
        // invoke_raw sends the command and body exactly as written, so malformed JSON and odd
        // names reach the host. Every case expects status 400.
        auto answer = host->invoke_raw(c.command, c.body);
        EXPECT_EQ(answer.status, 400);
        // Compared by hand: a mismatch of a few MB would flood the output.
        EXPECT_TRUE(answer.body == c.error)
            << "answered " << answer.body.size() << " bytes: " << answer.body.substr(0, 300);
        // A new snapshot is taken after every call, re-reading the file, the list and both logs.
        // ASSERT stops at the first call that changed something, since every later case would then
        // fail against the same before.
        ASSERT_TRUE(snapshot() == before) << "the call changed the sessions, their file or a log";
    }
    // No case, the set_auto_start ones included, may have written a preferences file into the data
    // folder.
    EXPECT_FALSE(std::filesystem::exists(TestHostProcess::data_folder(home->path()) / "preferences.json"));
    // The host must still be up after all cases, including the 400 KB nested bodies and the 3 MB
    // values.
    EXPECT_TRUE(host->running());
}

}  // namespace
}  // namespace orvanto::test
