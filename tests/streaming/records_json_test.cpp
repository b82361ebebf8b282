/*
 * Tests the JSON forms of streaming records: the sessions file from write_sessions_file, read back
 * by parse_sessions_file and parse_stream_session; the value form from encode_stream_session; and
 * the argument readers for streams, proxies and plain values. The file form is pretty-printed with
 * two-space indents and a fixed field order, and stream keys and proxy passwords are sealed behind
 * a protected prefix. The value form has sorted keys and secrets in clear. Readers take records as
 * objects or positional arrays, refuse a whole file over any bad record, and give fixed error
 * texts that the tests compare exactly.
 */
#include "streaming/records_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "platform/app_paths.h"
#include "platform/isolated_user.h"

namespace orvanto::streaming {
namespace {

using nlohmann::json;

// Protected values carry a random nonce; the layout around them is what must be byte-exact.
std::string mask_protected(const std::string& text) {
    // Matches one whole quoted protected value: the prefix followed by base64 characters. Each
    // write seals with a fresh nonce, so texts are compared only after these values are replaced.
    static const std::regex protected_value("\"orvanto-protected:v1:[A-Za-z0-9+/=]+\"");
    return std::regex_replace(text, protected_value, "\"<protected>\"");
}

// Builds a session that exercises escaping and every field of the file form. It has a non-ASCII,
// quoted name and a path with a space and a non-ASCII letter. One stream has every optional field
// plus a proxy, and the other has only a bitrate. The error status carries control characters.
StreamSession sample_session() {
    StreamSession session;
    session.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    session.name = "Caf\xC3\xA9 \"live\"";
    // The fields are path, is_folder and loop_enabled, in the order the expected file text shows.
    session.video_source = {platform::path_from_utf8("/videos/a b/\xC3\xBC.mp4"), false, true};
    StreamConfig proxied;
    proxied.id = "d1";
    proxied.platform = "custom";
    proxied.stream_key = "live_secret_key";
    proxied.rtmp_url = "rtmp://ingest.example/app?x=1";
    proxied.orientation = "portrait";
    proxied.proxy = ProxyConfig{"http", "proxy.local", 3128, "alice", "hunter2"};
    StreamConfig plain;
    plain.id = "d2";
    plain.platform = "twitch";
    plain.stream_key = "";
    plain.rtmp_url = "rtmp://live.twitch.tv/app";
    plain.bitrate = 2500;
    session.streams = {proxied, plain};
    session.status = StreamStatus::error("line1\nline2\t\\ \x01 \x1f \x7f / \"q\"");
    session.auto_reconnect = false;
    session.encoder = "nvenc";
    return session;
}

TEST(SessionsFileForm, IsByteExact) {
    // write_sessions_file returns a result that can fail, so the test checks ok() before it reads
    // the text.
    auto text = write_sessions_file({sample_session()});
    ASSERT_TRUE(text.ok()) << text.error();
    // Optional fields that are unset are written as null rather than left out, and both secret
    // fields appear sealed, here masked.
    const std::string expected =
        "[\n"
        "  {\n"
        "    \"id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
        "    \"name\": \"Caf\xC3\xA9 \\\"live\\\"\",\n"
        "    \"video_source\": {\n"
        "      \"path\": \"/videos/a b/\xC3\xBC.mp4\",\n"
        "      \"is_folder\": false,\n"
        "      \"loop_enabled\": true\n"
        "    },\n"
        "    \"streams\": [\n"
        "      {\n"
        "        \"id\": \"d1\",\n"
        "        \"platform\": \"custom\",\n"
        "        \"stream_key\": \"<protected>\",\n"
        "        \"rtmp_url\": \"rtmp://ingest.example/app?x=1\",\n"
        "        \"bitrate\": null,\n"
        "        \"orientation\": \"portrait\",\n"
        "        \"proxy\": {\n"
        "          \"kind\": \"http\",\n"
        "          \"host\": \"proxy.local\",\n"
        "          \"port\": 3128,\n"
        "          \"username\": \"alice\",\n"
        "          \"password\": \"<protected>\"\n"
        "        }\n"
        "      },\n"
        "      {\n"
        "        \"id\": \"d2\",\n"
        "        \"platform\": \"twitch\",\n"
        "        \"stream_key\": \"\",\n"
        "        \"rtmp_url\": \"rtmp://live.twitch.tv/app\",\n"
        "        \"bitrate\": 2500,\n"
        "        \"orientation\": null,\n"
        "        \"proxy\": null\n"
        "      }\n"
        "    ],\n"
        "    \"status\": {\n"
        "      \"Error\": \"line1\\nline2\\t\\\\ \\u0001 \\u001f \x7f / \\\"q\\\"\"\n"
        "    },\n"
        "    \"auto_reconnect\": false,\n"
        "    \"encoder\": \"nvenc\"\n"
        "  }\n"
        "]";
    EXPECT_EQ(mask_protected(text.value()), expected);
}

TEST(SessionsFileForm, NoSessionsIsAnEmptyArray) {
    auto text = write_sessions_file({});
    ASSERT_TRUE(text.ok());
    // An empty list is written as "[]" with no line breaks inside.
    EXPECT_EQ(text.value(), "[]");
}

TEST(SessionsFileForm, PlainStatusesAreStrings) {
    StreamSession session = sample_session();
    session.streams.clear();
    // Every status without a message is written as a bare string, unlike the error status, which
    // becomes an object with an "Error" key.
    for (auto [status, written] : {std::pair{StreamStatus::idle(), "\"Idle\""},
                                   {StreamStatus::starting(), "\"Starting\""},
                                   {StreamStatus::streaming(), "\"Streaming\""},
                                   {StreamStatus::stopping(), "\"Stopping\""}}) {
        session.status = status;
        auto text = write_sessions_file({session});
        ASSERT_TRUE(text.ok());
        // The search includes the trailing ",\n", so the status must also be followed directly by
        // the next field.
        EXPECT_NE(text.value().find(std::string("\"status\": ") + written + ",\n"), std::string::npos) << written;
    }
}

TEST(SessionsFileForm, SecretsAreProtectedInTheFileAndPlainAfterReading) {
    StreamSession session = sample_session();
    auto text = write_sessions_file({session});
    ASSERT_TRUE(text.ok());
    // Neither secret appears in the written text, while the user name just below it stays
    // readable.
    EXPECT_EQ(text.value().find("live_secret_key"), std::string::npos);
    EXPECT_EQ(text.value().find("hunter2"), std::string::npos);
    EXPECT_NE(text.value().find("\"alice\""), std::string::npos);  // user names stay plain

    auto sessions = parse_sessions_file(text.value());
    ASSERT_TRUE(sessions.ok()) << sessions.error();
    ASSERT_EQ(sessions->size(), 1u);
    // Reading the text back gives an equal session, so the reader unseals what the writer sealed.
    EXPECT_EQ(sessions->front(), session);
}

TEST(SessionsFileForm, PlainLegacySecretsAreReadAndProtectedAtTheNextWrite) {
    // A compact legacy record with plain secrets. It has no name, bitrate, orientation or proxy
    // kind, and each missing field falls back to its default.
    const std::string legacy = R"([{"id":"s","video_source":{"path":"/v.mp4","is_folder":false,"loop_enabled":false},
        "streams":[{"id":"d","platform":"youtube","stream_key":"abcd-efgh","rtmp_url":"rtmp://a/live2",
                    "proxy":{"host":"p","port":1,"username":"u","password":"pw"}}],"status":"Idle"}])";
    auto sessions = parse_sessions_file(legacy);
    ASSERT_TRUE(sessions.ok()) << sessions.error();
    const auto& stream = sessions->front().streams.front();
    EXPECT_EQ(stream.stream_key, "abcd-efgh");
    EXPECT_EQ(stream.proxy->password, "pw");
    // A plain secret read from an old file counts as readable.
    EXPECT_FALSE(has_unreadable_secret(stream));

    // The next write seals both secrets, so neither plain value remains in the text.
    auto rewritten = write_sessions_file(sessions.value());
    ASSERT_TRUE(rewritten.ok());
    EXPECT_EQ(rewritten.value().find("abcd-efgh"), std::string::npos);
    EXPECT_EQ(rewritten.value().find("\"pw\""), std::string::npos);
}

TEST(SessionsFileForm, SecretsThatCannotBeUnprotectedAreKeptAsStored) {
    // What a file from another user account looks like here: well-formed, but sealed with a key
    // this account does not have.
    const std::string foreign_key = std::string(PROTECTED_SECRET_PREFIX) +
                                    "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    // Has the protected prefix, but the rest is not valid base64.
    const std::string damaged = std::string(PROTECTED_SECRET_PREFIX) + "not base64!";
    const std::string text = R"([
  {
    "id": "s",
    "name": "n",
    "video_source": {
      "path": "/v.mp4",
      "is_folder": false,
      "loop_enabled": false
    },
    "streams": [
      {
        "id": "d",
        "platform": "youtube",
        "stream_key": ")" + foreign_key +
                             R"(",
        "rtmp_url": "rtmp://a/live2",
        "bitrate": null,
        "orientation": null,
        "proxy": {
          "kind": "http",
          "host": "p",
          "port": 1,
          "username": null,
          "password": ")" + damaged +
                             R"("
        }
      }
    ],
    "status": "Idle",
    "auto_reconnect": true,
    "encoder": "x264"
  }
])";
    // The file is still accepted when its secrets cannot be unsealed.
    auto sessions = parse_sessions_file(text);
    ASSERT_TRUE(sessions.ok()) << sessions.error();
    const auto& stream = sessions->front().streams.front();
    // Neither sealed value can be opened, so the key reads as empty, the password as absent, and
    // the stream is flagged.
    EXPECT_EQ(stream.stream_key, "");
    EXPECT_FALSE(stream.proxy->password.has_value());
    EXPECT_TRUE(has_unreadable_secret(stream));

    // The value form shows an empty key and a null password in place of the sealed values.
    auto value = encode_stream_session(sessions->front());
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(value.value()["streams"][0]["stream_key"], "");
    EXPECT_TRUE(value.value()["streams"][0]["proxy"]["password"].is_null());

    auto rewritten = write_sessions_file(sessions.value());
    ASSERT_TRUE(rewritten.ok());
    // Rewriting gives text identical byte for byte to the input, so the sealed values are carried
    // through and not replaced by the empty ones.
    EXPECT_EQ(rewritten.value(), text);

    auto copies = clone_stream_configs(sessions->front().streams);
    // The sealed stream key read from the file survives copying in unreadable_stream_key.
    EXPECT_EQ(copies.front().unreadable_stream_key, foreign_key);
}

TEST(SessionsFileForm, PathThatIsNotUnicodeCannotBeWritten) {
    StreamSession session = sample_session();
    // The bytes 0xFF 0xFE are not valid UTF-8.
    session.video_source.path = "/videos/\xFF\xFE.mp4";
    auto text = write_sessions_file({session});
    ASSERT_FALSE(text.ok());
    // The file writer and the value writer both refuse such a path, with the same message.
    EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
    auto value = encode_stream_session(session);
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error(), "path contains invalid UTF-8 characters");
}

// The video source fragment, one of the fields every object record must have.
const std::string SOURCE = R"("video_source":{"path":"/v.mp4","is_folder":false,"loop_enabled":false})";

// Wraps the members in braces and brackets to make a file holding one record.
std::string session_text(const std::string& members) { return "[{" + members + "}]"; }

TEST(SessionsFileReading, AcceptsOrRejectsWholeFiles) {
    struct Case {
        std::string name;
        std::string text;
        bool accepted;
    };
    // Every required field except status, which each case adds or leaves out.
    const std::string base = R"("id":"s",)" + SOURCE + R"(,"streams":[])";
    // Unknown keys may repeat, but a repeated known field is refused. Status must be a known name
    // string, an "Error" object with a string message, or a one-key object holding a known name
    // with null. Any NUL byte is refused, and so is anything after the array. Of the positional
    // session arrays, five elements are accepted while four and eight are refused, and a video
    // source needs more than two elements.
    const std::vector<Case> cases = {
        {"minimal record", session_text(base + R"(,"status":"Idle")"), true},
        {"white space around", " \t\r\n" + session_text(base + R"(,"status":"Idle")") + "\n\t \r", true},
        {"empty array", "[]", true},
        {"unknown key with any value", session_text(base + R"(,"status":"Idle","stats":{"fps":[1,{"a":null}]})"), true},
        {"unknown key repeated", session_text(base + R"(,"status":"Idle","x":1,"x":2)"), true},
        {"status streaming", session_text(base + R"(,"status":"Streaming")"), true},
        {"status error object", session_text(base + R"(,"status":{"Error":"boom"})"), true},
        {"status plain in object", session_text(base + R"(,"status":{"Idle":null})"), true},
        {"status Error string", session_text(base + R"(,"status":"Error")"), false},
        {"status unknown name", session_text(base + R"(,"status":"Paused")"), false},
        {"status null", session_text(base + R"(,"status":null)"), false},
        {"status error null", session_text(base + R"(,"status":{"Error":null})"), false},
        {"status two keys", session_text(base + R"(,"status":{"Idle":null,"Stopping":null})"), false},
        {"status plain with value", session_text(base + R"(,"status":{"Idle":1})"), false},
        {"missing id", session_text(SOURCE + R"(,"streams":[],"status":"Idle")"), false},
        {"missing video_source", session_text(R"("id":"s","streams":[],"status":"Idle")"), false},
        {"missing streams", session_text(R"("id":"s",)" + SOURCE + R"(,"status":"Idle")"), false},
        {"missing status", session_text(base), false},
        {"name null", session_text(base + R"(,"status":"Idle","name":null)"), false},
        {"auto_reconnect null", session_text(base + R"(,"status":"Idle","auto_reconnect":null)"), false},
        {"encoder null", session_text(base + R"(,"status":"Idle","encoder":null)"), false},
        {"repeated field", session_text(base + R"(,"status":"Idle","name":"a","name":"b")"), false},
        {"repeated nested field",
         session_text(R"("id":"s","video_source":{"path":"/a","path":"/b","is_folder":false,"loop_enabled":false},)"
                      R"("streams":[],"status":"Idle")"),
         false},
        {"text after the array", session_text(base + R"(,"status":"Idle")") + " x", false},
        {"second array", "[] []", false},
        // nlohmann's reader takes a NUL byte for the end of the input.
        {"NUL after the array", session_text(base + R"(,"status":"Idle")") + std::string("\0 trailing", 10), false},
        {"NUL after an empty array", std::string("[]\0", 3), false},
        {"NUL in white space", std::string("[\0]", 3), false},
        {"NUL inside a text",
         session_text(R"("id":"s)" + std::string("\0", 1) + R"(",)" + SOURCE + R"(,"streams":[],"status":"Idle")"),
         false},
        {"byte-order mark", "\xEF\xBB\xBF" + session_text(base + R"(,"status":"Idle")"), false},
        {"not an array", "{" + base + R"(,"status":"Idle"})", false},
        {"invalid UTF-8 in a text",
         session_text(R"("id":"s)"
                      "\xC3\x28"
                      R"(",)" +
                      SOURCE + R"(,"streams":[],"status":"Idle")"),
         false},
        {"one bad record among good ones",
         "[{" + base + R"(,"status":"Idle"},{"id":"t",)" + SOURCE + R"(,"streams":[{"id":"d"}],"status":"Idle"}])",
         false},
        {"session as five elements", R"([["s","n",{"path":"/v","is_folder":true,"loop_enabled":true},[],"Idle"]])",
         true},
        {"session as four elements", R"([["s","n",{"path":"/v","is_folder":true,"loop_enabled":true},[]]])", false},
        {"session as eight elements", R"([["s","n",["/v",true,true],[],"Idle",true,"x264",1]])", false},
        {"video source as two elements", R"([["s","n",["/v",true],[],"Idle"]])", false},
        {"empty text", "", false},
    };
    for (const auto& c : cases) {
        auto sessions = parse_sessions_file(c.text);
        // On an unexpected refusal, the message shows which case failed and why.
        EXPECT_EQ(sessions.ok(), c.accepted) << c.name << (sessions.ok() ? "" : ": " + sessions.error());
    }
}

// Nested far deeper than any file or request: anything that recursed once per level would
// overflow its stack. Read where they stand and refused.
TEST(SessionsFileReading, AndArgumentReadersRefuseDeepNestingWithoutRecursing) {
    // 200000 levels deep, built as that many "[" followed by as many "]".
    constexpr std::size_t depth = 200000;
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    auto file = parse_sessions_file(nested);
    ASSERT_FALSE(file.ok());
    // The outer array is the file and the next "[" is a session in array form, so the third "["
    // stands where the session's string id is expected, and reading stops there.
    EXPECT_EQ(file.error(), "invalid type: sequence, expected a string");
    // Argument objects carry the same deep value in both the streams and the proxy fields.
    const auto args = nlohmann::json::parse(R"({"sessionId":"x","streams":)" + nested + R"(,"proxy":)" + nested + "}");
    // Each reader refuses a deep value given directly, and the stream reader also refuses the
    // whole argument object.
    EXPECT_FALSE(read_stream_config(args.at("streams")).ok());
    EXPECT_FALSE(read_proxy_config(args.at("proxy")).ok());
    EXPECT_FALSE(read_stream_config(args).ok());
}

TEST(SessionsFileReading, AbsentOptionalFieldsTakeTheirDefaults) {
    // An object record with only the required fields and an error status.
    auto object =
        parse_sessions_file(session_text(R"("id":"s",)" + SOURCE + R"(,"streams":[],"status":{"Error":"x"})"));
    ASSERT_TRUE(object.ok()) << object.error();
    EXPECT_EQ(object->front().name, "");
    EXPECT_TRUE(object->front().auto_reconnect);
    EXPECT_EQ(object->front().encoder, "x264");
    // The status object {"Error":"x"} reads as an error status with message "x".
    EXPECT_EQ(object->front().status, StreamStatus::error("x"));

    // Positional form: a five-element session, a three-element video source and a four-element
    // stream holding id, platform, stream_key and rtmp_url.
    auto array = parse_sessions_file(R"([["s","n",["/v",true,false],[["d","p","k","u"]],"Stopping"]])");
    ASSERT_TRUE(array.ok()) << array.error();
    const auto& session = array->front();
    EXPECT_EQ(session.name, "n");
    EXPECT_EQ(session.video_source, (VideoSource{"/v", true, false}));
    EXPECT_TRUE(session.auto_reconnect);
    EXPECT_EQ(session.encoder, "x264");
    EXPECT_EQ(session.status, StreamStatus::stopping());
    ASSERT_EQ(session.streams.size(), 1u);
    EXPECT_EQ(session.streams[0].stream_key, "k");
    // Stream elements missing from the end leave bitrate, orientation and proxy empty.
    EXPECT_FALSE(session.streams[0].bitrate || session.streams[0].orientation || session.streams[0].proxy);
}

TEST(SessionsFileReading, SingleRecordReader) {
    // Reads one record object rather than a file array, with the same field rules.
    auto session = parse_stream_session(R"({"id":"s",)" + SOURCE + R"(,"streams":[],"status":"Idle","encoder":"qsv"})");
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(session->encoder, "qsv");
    auto repeated = parse_stream_session(R"({"id":"s","id":"t",)" + SOURCE + R"(,"streams":[],"status":"Idle"})");
    ASSERT_FALSE(repeated.ok());
    // A duplicate field is named in backticks in the message.
    EXPECT_EQ(repeated.error(), "duplicate field `id`");
}

TEST(ArgumentReaders, Messages) {
    struct Case {
        std::string json_text;
        std::string message;
    };
    // The four required stream fields. Cases that repeat one of them after this base rely on
    // json::parse keeping the last value, so, for example, stream_key reads as [].
    const std::string proxy_base = R"("id":"d","platform":"p","stream_key":"k","rtmp_url":"u")";
    // Messages follow the form "invalid type: kind `value`, expected target". Out-of-range
    // integers are "invalid value", and any float, even 2500.0, is "invalid type". An integer
    // beyond 64 bits parses as a float and is shown as 18446744073709552000.0. Stream arrays
    // refuse three and eight elements, and proxy arrays refuse one and six.
    const std::vector<Case> cases = {
        {"{}", "missing field `id`"},
        {R"({"id":"d","platform":"p","rtmp_url":"u"})", "missing field `stream_key`"},
        {"5", "invalid type: integer `5`, expected struct StreamConfig"},
        {"-5", "invalid type: integer `-5`, expected struct StreamConfig"},
        {"null", "invalid type: null, expected struct StreamConfig"},
        {"true", "invalid type: boolean `true`, expected struct StreamConfig"},
        {"1.5", "invalid type: floating point `1.5`, expected struct StreamConfig"},
        {R"("a\"b\\c\n")", R"(invalid type: string "a\"b\\c\n", expected struct StreamConfig)"},
        {R"(["d","p","k","u",1,"o",null,8])", "invalid length 8, expected fewer elements in array"},
        {R"(["d","p","k"])", "invalid length 3, expected struct StreamConfig with 7 elements"},
        {"[]", "invalid length 0, expected struct StreamConfig with 7 elements"},
        {R"({"id":1,"platform":2})", "invalid type: integer `1`, expected a string"},
        {"{" + proxy_base + R"(,"stream_key":[]})", "invalid type: sequence, expected a string"},
        {R"({"id":{},"platform":"p","stream_key":"k","rtmp_url":"u"})", "invalid type: map, expected a string"},
        {"{" + proxy_base + R"(,"bitrate":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {"{" + proxy_base + R"(,"bitrate":-1})", "invalid value: integer `-1`, expected u32"},
        {"{" + proxy_base + R"(,"bitrate":2500.5})", "invalid type: floating point `2500.5`, expected u32"},
        {"{" + proxy_base + R"(,"bitrate":2500.0})", "invalid type: floating point `2500.0`, expected u32"},
        {"{" + proxy_base + R"(,"bitrate":1e3})", "invalid type: floating point `1000.0`, expected u32"},
        {"{" + proxy_base + R"(,"bitrate":1e23})",
         "invalid type: floating point `100000000000000000000000.0`, expected u32"},
        {"{" + proxy_base + R"(,"bitrate":18446744073709551616})",
         "invalid type: floating point `18446744073709552000.0`, expected u32"},
        {"{" + proxy_base + R"(,"bitrate":-1.25e-7})", "invalid type: floating point `-0.000000125`, expected u32"},
        {"{" + proxy_base + R"(,"bitrate":-0.0})", "invalid type: floating point `-0.0`, expected u32"},
        {"{" + proxy_base + R"(,"bitrate":"fast"})", R"(invalid type: string "fast", expected u32)"},
        {"{" + proxy_base + R"(,"orientation":false})", "invalid type: boolean `false`, expected a string"},
        {"{" + proxy_base + R"(,"proxy":5})", "invalid type: integer `5`, expected struct ProxyConfig"},
        {"{" + proxy_base + R"(,"proxy":{"host":"h","port":70000}})", "invalid value: integer `70000`, expected u16"},
        {"{" + proxy_base + R"(,"proxy":{"host":"h","port":-1}})", "invalid value: integer `-1`, expected u16"},
        {"{" + proxy_base + R"(,"proxy":{"kind":null,"host":"h","port":1}})", "invalid type: null, expected a string"},
        {"{" + proxy_base + R"(,"proxy":{"host":"h"}})", "missing field `port`"},
        {"{" + proxy_base + R"(,"proxy":["http"]})", "invalid length 1, expected struct ProxyConfig with 5 elements"},
        {"{" + proxy_base + R"(,"proxy":["http","h",1,null,null,6]})",
         "invalid length 6, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        // The readers take an already parsed value, not text.
        auto stream = read_stream_config(json::parse(c.json_text));
        ASSERT_FALSE(stream.ok()) << c.json_text;
        EXPECT_EQ(stream.error(), c.message) << c.json_text;
    }
}

TEST(ArgumentReaders, AcceptBothShapes) {
    auto array = read_stream_config(json::parse(R"(["d","twitch","k","rtmp://x/app"])"));
    ASSERT_TRUE(array.ok()) << array.error();
    // A four-element array fills the required fields and leaves the three optional ones empty.
    EXPECT_EQ(array.value(), (StreamConfig{"d", "twitch", "k", "rtmp://x/app", {}, {}, {}}));

    auto object = read_stream_config(json::parse(
        R"({"id":"d","platform":"p","stream_key":"orvanto-protected:v1:AAAA","rtmp_url":"u","bitrate":null,)"
        R"("orientation":"landscape","unknown":1,"proxy":{"host":"h","port":65535,"username":null,"password":null}})"));
    ASSERT_TRUE(object.ok()) << object.error();
    // Arguments are always plain text, whatever they look like.
    EXPECT_EQ(object->stream_key, "orvanto-protected:v1:AAAA");
    EXPECT_FALSE(object->bitrate);
    EXPECT_EQ(object->orientation, "landscape");
    // An object proxy with no kind reads as "http", and a null user name and password read as
    // absent.
    EXPECT_EQ(object->proxy, (ProxyConfig{"http", "h", 65535, {}, {}}));

    auto proxy = read_proxy_config(json::parse(R"(["socks5","h",0,"u","p"])"));
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    // Port 0 is accepted.
    EXPECT_EQ(proxy.value(), (ProxyConfig{"socks5", "h", 0, "u", "p"}));
    auto short_proxy = read_proxy_config(json::parse(R"(["socks","h",1080])"));
    ASSERT_TRUE(short_proxy.ok());
    // A three-element proxy has no user name or password.
    EXPECT_FALSE(short_proxy->username || short_proxy->password);

    // The shell's parse keeps the last of repeated keys; that is what gets read.
    auto repeated =
        read_stream_config(json::parse(R"({"id":"a","id":"b","platform":"p","stream_key":"k","rtmp_url":"u"})"));
    ASSERT_TRUE(repeated.ok());
    EXPECT_EQ(repeated->id, "b");
}

TEST(ArgumentReaders, PlainValues) {
    // The plain value readers give the same message texts as the struct readers.
    EXPECT_EQ(read_u16_value(json(70000)).error(), "invalid value: integer `70000`, expected u16");
    EXPECT_EQ(read_u16_value(json(443)).value(), 443);
    EXPECT_EQ(read_bool_value(json("yes")).error(), R"(invalid type: string "yes", expected a boolean)");
    EXPECT_EQ(read_string_value(json(nullptr)).error(), "invalid type: null, expected a string");
    EXPECT_EQ(read_u32_value(json(4294967295u)).value(), 4294967295u);
    // Arrays are described as "sequence" and objects as "map" in messages.
    EXPECT_EQ(describe_json_value(json::array()), "sequence");
    EXPECT_EQ(describe_json_value(json::object()), "map");
}

TEST(ValueForm, HasSortedKeysStatsAndSecretsInClear) {
    StreamSession session;
    session.id = "s1";
    session.name = "Caf\xC3\xA9";
    session.video_source = {"/v/a.mp4", false, true};
    session.streams = {
        StreamConfig{"d1", "youtube", "k", "rtmp://x/live2", 4500, {}, ProxyConfig{"socks5", "h", 1080, "u", {}}}};
    session.status = StreamStatus::error("bad \"x\"");
    session.auto_reconnect = false;
    session.encoder = "nvenc";
    // The time is NaN, so the expected dump writes time_s as null, and frames holds the largest
    // 64-bit value.
    session.stats = {29.97f, 4500.5f, std::numeric_limits<float>::quiet_NaN(), 1.0f, 18446744073709551615ull, 3};
    session.stats.failed_destinations = {{"d1", "Broken pipe"}};
    // Neither reconnect_attempts nor stop_requested appears in the expected dump.
    session.reconnect_attempts = 4;
    session.stop_requested = true;

    auto value = encode_stream_session(session);
    ASSERT_TRUE(value.ok()) << value.error();
    // Keys are sorted at every level, the secrets appear in clear, and whole float values keep a
    // ".0".
    EXPECT_EQ(value->dump(),
              "{\"auto_reconnect\":false,\"encoder\":\"nvenc\",\"id\":\"s1\",\"name\":\"Caf\xC3\xA9\","
              "\"stats\":{\"bitrate_kbps\":4500.5,\"dropped\":3,"
              "\"failed_destinations\":[{\"error\":\"Broken "
              "pipe\",\"id\":\"d1\"}],\"fps\":29.97,\"frames\":18446744073709551615,"
              "\"speed\":1.0,\"time_s\":null},"
              "\"status\":{\"Error\":\"bad \\\"x\\\"\"},"
              "\"streams\":[{\"bitrate\":4500,\"id\":\"d1\",\"orientation\":null,\"platform\":\"youtube\","
              "\"proxy\":{\"host\":\"h\",\"kind\":\"socks5\",\"password\":null,\"port\":1080,\"username\":\"u\"},"
              "\"rtmp_url\":\"rtmp://x/live2\",\"stream_key\":\"k\"}],"
              "\"video_source\":{\"is_folder\":false,\"loop_enabled\":true,\"path\":\"/v/a.mp4\"}}");
}

TEST(ValueForm, FloatsAreTheShortestDecimalOfTheFloat) {
    struct Case {
        float figure;
        std::string written;
    };
    // Each float is written as the shortest decimal that reads back as the same float, such as
    // 29.97. Infinities are written as null.
    const std::vector<Case> cases = {
        {29.97f, "29.97"},
        {0.1f, "0.1"},
        {0.0f, "0.0"},
        {1234.5677f, "1234.5677"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    StreamSession session;
    for (const auto& c : cases) {
        session.stats.fps = c.figure;
        auto value = encode_stream_session(session);
        ASSERT_TRUE(value.ok());
        EXPECT_EQ(value.value()["stats"]["fps"].dump(), c.written) << c.written;
        if (std::isfinite(c.figure)) {
            // Every finite case reads back to the exact float it was written from.
            EXPECT_EQ(std::stof(c.written), c.figure);
        }
    }
}

TEST(Records, CloneCopiesRunTimeFields) {
    StreamSession session = sample_session();
    // The stats in field order end with a failed destination list, so clone must copy that too.
    session.stats = {1, 2, 3, 4, 5, 6, {{"d1", "Broken pipe"}}};
    session.reconnect_attempts = 3;
    session.stop_requested = true;
    session.run_process_id = 42;
    session.run_trouble = "no output for 30 s";
    StreamSession copy = clone_stream_session(session);
    // The copy equals the original, run-time fields included.
    EXPECT_EQ(copy, session);
    // Changing the copy's proxy leaves the original untouched, so the optional proxy is copied by
    // value.
    copy.streams[0].proxy->host = "changed";
    EXPECT_EQ(session.streams[0].proxy->host, "proxy.local");
}

}  // namespace
}  // namespace orvanto::streaming
