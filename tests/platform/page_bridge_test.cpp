/*
 * Tests PageBridge, which stands between the shown page and the host: parsing a page origin,
 * wrapping answers in JSON envelopes, judging navigations, checking each message's origin, token,
 * window and rights, and routing invoke, pickPath and openUrl calls. The PageBridgeTest fixture
 * builds its bridge lazily from the fixture's access rights, plugins and a replaceable invoke
 * handler, so a test may change these before its first send. Each message goes through handle with
 * a BridgeReply that records the envelopes it sends, and RecordingHost logs pick and open requests
 * and answers them at once.
 */
#include "platform/page_bridge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvanto::platform {
namespace {

using nlohmann::json;

constexpr const char* PAGE_URL = "orvanto://localhost/index.html";
constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef";

// Answers each request before returning, so its envelope is already recorded when send copies the
// results.
class RecordingHost final : public PageBridgeHost {
public:
    void pick_path(const PickPathRequest& request, std::shared_ptr<BridgeReply> reply) override {
        picked.push_back(request);
        reply->resolve_json(R"("/picked")");
    }
    void open_url(const std::string& url, std::shared_ptr<BridgeReply> reply) override {
        opened.push_back(url);
        reply->resolve_json("null");
    }
    std::vector<PickPathRequest> picked;
    std::vector<std::string> opened;
};

// Grants pickPath and openUrl to the window labelled main only, and allows four schemes for
// openUrl; refusal tests change copies of these.
config::AccessRights page_access() {
    config::AccessRights access;
    access.window_label = "main";
    access.host_operations = {"pickPath", "openUrl"};
    access.open_url_schemes = {"http", "https", "mailto", "tel"};
    return access;
}

class PageBridgeTest : public testing::Test {
protected:
    // The envelopes sent for one message; a call answered later adds its own when it comes.
    std::vector<std::string> send(const json& body, std::optional<std::string_view> page_url = PAGE_URL,
                                  std::string_view window_label = "main") {
        return send_text(body.dump(), page_url, window_label);
    }
    std::vector<std::string> send_text(const std::string& body_json,
                                       std::optional<std::string_view> page_url = PAGE_URL,
                                       std::string_view window_label = "main") {
        return send_to(bridge(), body_json, page_url, window_label);
    }
    std::vector<std::string> send_to(const PageBridge& to, const std::string& body_json,
                                     std::optional<std::string_view> page_url = PAGE_URL,
                                     std::string_view window_label = "main") {
        // The vector is shared so the sink stays valid if the reply outlives this call; an answer
        // that arrives later still lands in it, but after this function has already returned its
        // copy.
        auto sent = std::make_shared<std::vector<std::string>>();
        to.handle(BridgeMessage{window_label, page_url, body_json}, host,
                  std::make_shared<BridgeReply>([sent](std::string envelope) { sent->push_back(envelope); }));
        return *sent;
    }
    static std::string error(std::string_view text) { return reply_envelope_error(text); }
    json invoke(std::string command, json args) {
        return {{"kind", "invoke"}, {"command", std::move(command)}, {"args", std::move(args)}, {"token", TOKEN}};
    }
    PageBridge& bridge() {
        if (!m_bridge) {
            // Built on first use, so tests can replace invoke_handler, access or plugins
            // beforehand; the lambda reads invoke_handler on each call and records "command args"
            // for every invocation it forwards.
            m_bridge.emplace(*page_origin_of(PAGE_URL), TOKEN, access, plugins, [this](Invocation& invocation) {
                invocations.push_back(invocation.command + " " + invocation.args.dump());
                return invoke_handler(invocation);
            });
        }
        return *m_bridge;
    }

    RecordingHost host;
    config::AccessRights access = page_access();
    std::vector<ShellPlugin> plugins = {ShellPlugin::opener, ShellPlugin::dialog};
    std::function<bool(Invocation&)> invoke_handler = [](Invocation& invocation) {
        // The default handler answers every command with the same object and claims it by
        // returning true.
        invocation.reply(std::string(R"({"answered":true})"));
        return true;
    };
    std::vector<std::string> invocations;

private:
    // Held in an optional because construction waits for the first call to bridge().
    std::optional<PageBridge> m_bridge;
};

// The scheme and host come out lower-cased; http and https get their default ports 80 and 443 when
// none is given, the custom scheme keeps -1, and text with no scheme gives no origin.
TEST(PageOrigin, ReadsSchemeHostAndPortWithTheSchemesDefault) {
    struct Case {
        const char* url;
        std::optional<PageOrigin> origin;
    };
    const Case cases[] = {
        {"orvanto://localhost/index.html", PageOrigin{"orvanto", "localhost", -1}},
        {"http://127.0.0.1:1420/", PageOrigin{"http", "127.0.0.1", 1420}},
        {"http://localhost/index.html", PageOrigin{"http", "localhost", 80}},
        {"HTTPS://LocalHost:443/x", PageOrigin{"https", "localhost", 443}},
        {"data:text/html,<p>elsewhere</p>", PageOrigin{"data", "", -1}},
        {"no address at all", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(page_origin_of(c.url), c.origin);
    }
}

TEST(ReplyEnvelope, CarriesTheValueAsGivenAndTheErrorAsText) {
    // The value text is inserted verbatim, keeping key order b then a, while the error envelope's
    // keys come out sorted, error before ok.
    EXPECT_EQ(reply_envelope_value(R"({"b":1,"a":2})"), R"({"ok":true,"value":{"b":1,"a":2}})");
    EXPECT_EQ(reply_envelope_error("Session not found"), R"({"error":"Session not found","ok":false})");
    // Text that is not UTF-8 still makes an envelope the page can read.
    EXPECT_EQ(reply_envelope_error("bad \xff byte"), "{\"error\":\"bad \xEF\xBF\xBD byte\",\"ok\":false}");
}

// The reject after resolve sends nothing, and a reply destroyed without an answer sends an error
// on its own, so the page always gets exactly one envelope.
TEST(BridgeReply, SendsOnlyTheFirstAnswerAndAnErrorWhenNoneCame) {
    std::vector<std::string> sent;
    {
        BridgeReply reply([&](std::string envelope) { sent.push_back(envelope); });
        reply.resolve_json("1");
        reply.reject("too late");
    }
    {
        BridgeReply unanswered([&](std::string envelope) { sent.push_back(envelope); });
    }
    EXPECT_EQ(sent, (std::vector<std::string>{R"({"ok":true,"value":1})",
                                              reply_envelope_error("the host call ended without an answer")}));
}

// 32 hex digits at 4 bits each give the 128 bits.
TEST(NewBridgeToken, Is128RandomBitsInHex) {
    const std::string first = new_bridge_token();
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(first, new_bridge_token());
}

TEST_F(PageBridgeTest, KeepsTheViewOnThePageAndHandsClickedLinksOutside) {
    struct Case {
        std::string_view url;
        NavigationCause cause;
        NavigationVerdict verdict;
    };
    using enum NavigationVerdict;
    // Only the bridge's own origin may load in the view, plus about:srcdoc but not about:blank; a
    // clicked link to http, https or mailto is handed outside, while any unclicked navigation
    // elsewhere, and file or javascript links, are refused.
    const Case cases[] = {
        {"orvanto://localhost/index.html", NavigationCause::other, follow},
        {"orvanto://localhost/index.html#help", NavigationCause::link_clicked, follow},
        {"https://127.0.0.1/help", NavigationCause::link_clicked, open_outside},
        {"http://127.0.0.1:9/", NavigationCause::link_clicked, open_outside},
        {"mailto:help@example.invalid", NavigationCause::link_clicked, open_outside},
        // Not clicked: a script of the page, a redirect, a form.
        {"https://127.0.0.1/help", NavigationCause::other, refuse},
        {"orvanto://elsewhere/index.html", NavigationCause::link_clicked, refuse},
        {"file:///etc/passwd", NavigationCause::link_clicked, refuse},
        {"data:text/html,<p>elsewhere</p>", NavigationCause::other, refuse},
        {"javascript:alert(1)", NavigationCause::link_clicked, refuse},
        {"about:blank", NavigationCause::other, refuse},
        {"about:srcdoc", NavigationCause::other, follow},
        {"", NavigationCause::other, refuse},
    };
    for (const auto& c : cases) EXPECT_EQ(bridge().judge_navigation(c.url, c.cause), c.verdict) << c.url;
}

// Every origin or token failure gets the same generic error, so the reply does not say which check
// failed, and the handler is never reached.
TEST_F(PageBridgeTest, RefusesEveryCallThatIsNotFromThePageOrLacksItsToken) {
    struct Case {
        const char* what;
        std::string body;
        std::optional<std::string_view> page_url;
    };
    const std::string good = invoke("list_sessions", json::object()).dump();
    json other_token = invoke("list_sessions", json::object());
    other_token["token"] = "ffffffffffffffffffffffffffffffff";
    json number_token = invoke("list_sessions", json::object());
    number_token["token"] = 1;
    json no_token = invoke("list_sessions", json::object());
    no_token.erase("token");
    // An explicit port 8080 differs from the custom scheme's default of -1, so the same host on
    // that port counts as another origin.
    const Case cases[] = {
        {"another page", good, "data:text/html,<title>elsewhere</title>"},
        {"same host, other port", good, "orvanto://localhost:8080/index.html"},
        {"other scheme", good, "http://localhost/index.html"},
        {"no page shown", good, std::nullopt},
        {"another token", other_token.dump(), PAGE_URL},
        {"a token that is no text", number_token.dump(), PAGE_URL},
        {"no token", no_token.dump(), PAGE_URL},
        {"not an object", R"(["invoke","list_sessions"])", PAGE_URL},
        {"not JSON", "{", PAGE_URL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(send_text(c.body, c.page_url), std::vector<std::string>{error(BRIDGE_NOT_AVAILABLE)});
    }
    EXPECT_TRUE(invocations.empty());
}

// Arguments reach the handler as JSON whatever their type, and a missing args field arrives as
// null; object keys come out sorted in the dump, which is why a precedes b.
TEST_F(PageBridgeTest, HandsAnInvocationToTheHandlerWithItsArgumentsWhateverTheirShape) {
    EXPECT_EQ(send(invoke("list_sessions", {{"b", 1},
                                            {"a",
                                             [] {
                                                 return json::array({1, 2});
                                             }()}})),
              std::vector<std::string>{R"({"ok":true,"value":{"answered":true}})"});
    EXPECT_EQ(send(invoke("start_stream", json::array({"id"}))).size(), 1u);
    json without_args = invoke("get_platforms", nullptr);
    without_args.erase("args");
    EXPECT_EQ(send(without_args).size(), 1u);
    EXPECT_EQ(invocations, (std::vector<std::string>{R"(list_sessions {"a":[1,2],"b":1})", R"(start_stream ["id"])",
                                                     "get_platforms null"}));
}

// A handler returning false produces a not-found error naming the command exactly as sent, case
// kept; a handler that takes the reply and lets it die makes the reply's destructor send the
// no-answer error.
TEST_F(PageBridgeTest, AnswersACallTheHandlerDidNotTakeOrNeverAnswered) {
    invoke_handler = [](Invocation&) { return false; };
    EXPECT_EQ(send(invoke("Start_stream", json::object())),
              std::vector<std::string>{error("Command Start_stream not found")});

    invoke_handler = [](Invocation& invocation) {
        auto dropped = std::move(invocation.reply);
        return true;
    };
    EXPECT_EQ(send(invoke("list_sessions", json::object())),
              std::vector<std::string>{error("the host call ended without an answer")});
}

TEST_F(PageBridgeTest, AnAnswerFromAnotherThreadReachesThePage) {
    std::thread worker;
    invoke_handler = [&](Invocation& invocation) {
        // The reply is moved into the worker and answered there, off the calling thread.
        worker = std::thread([reply = std::move(invocation.reply)] { reply(make_error("Session not found")); });
        return true;
    };
    auto sent = std::make_shared<std::vector<std::string>>();
    // Called directly rather than through send, because send copies the envelopes before the
    // worker has answered.
    bridge().handle(BridgeMessage{"main", PAGE_URL, invoke("start_stream", {{"sessionId", "x"}}).dump()}, host,
                    std::make_shared<BridgeReply>([sent](std::string envelope) { sent->push_back(envelope); }));
    // Joining first guarantees the worker's envelope has been recorded before it is checked.
    worker.join();
    EXPECT_EQ(*sent, std::vector<std::string>{error("Session not found")});
}

// Each malformed shape gets its own error text in an envelope instead of an exception escaping
// from handle.
TEST_F(PageBridgeTest, RejectsMalformedCallsWithATextAndWithoutThrowing) {
    struct Case {
        const char* what;
        json body;
        const char* error;
    };
    const Case cases[] = {
        {"no command", {{"kind", "invoke"}, {"token", TOKEN}}, "invoke needs a command name"},
        {"a command that is no text",
         {{"kind", "invoke"}, {"command", 7}, {"token", TOKEN}},
         "invoke needs a command name"},
        {"unknown kind", {{"kind", "eval"}, {"token", TOKEN}}, "unknown host call"},
        {"no kind", {{"token", TOKEN}}, "unknown host call"},
        {"a kind that is no text", {{"kind", 1}, {"token", TOKEN}}, "unknown host call"},
        {"openUrl without url", {{"kind", "openUrl"}, {"token", TOKEN}}, "openUrl needs a url text"},
        {"openUrl with a number", {{"kind", "openUrl"}, {"url", 5}, {"token", TOKEN}}, "openUrl needs a url text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(send(c.body), std::vector<std::string>{error(c.error)});
    }
}

// A leading dot is stripped and case is kept, while entries that are empty, only dots or not text
// are dropped; a missing, null or empty title falls back to a default chosen by directory, and a
// folder request drops the extensions.
TEST_F(PageBridgeTest, PickPathReadsTheRequestForTheShell) {
    struct Case {
        json body;
        bool directory;
        const char* title;
        std::vector<std::string> extensions;
    };
    const Case cases[] = {
        {{{"directory", false}, {"title", "Pick a clip"}, {"extensions", {".mp4", "MKV", "..", "", 3}}},
         false,
         "Pick a clip",
         {"mp4", "MKV"}},
        {{{"directory", false}, {"title", nullptr}, {"extensions", json::array()}}, false, "Select a video file", {}},
        {{{"directory", true}, {"title", ""}, {"extensions", {"mp4"}}}, true, "Select a folder", {}},
        // Only a true directory asks for a folder.
        {{{"directory", "yes"}, {"extensions", "mp4"}}, false, "Select a video file", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        json body = c.body;
        body["kind"] = "pickPath";
        body["token"] = TOKEN;
        EXPECT_EQ(send(body), std::vector<std::string>{R"({"ok":true,"value":"/picked"})"});
        ASSERT_FALSE(host.picked.empty());
        EXPECT_EQ(host.picked.back().directory, c.directory);
        EXPECT_EQ(host.picked.back().title, c.title);
        EXPECT_EQ(host.picked.back().extensions, c.extensions);
    }
}

// The refusal text is whatever access.check_open_url returns, and only the allowed address ever
// reaches the host.
TEST_F(PageBridgeTest, OpenUrlPassesOnlyAnAddressTheAccessRightsAllow) {
    const json allowed = {{"kind", "openUrl"}, {"url", "https://127.0.0.1/help"}, {"token", TOKEN}};
    EXPECT_EQ(send(allowed), std::vector<std::string>{R"({"ok":true,"value":null})"});
    json file = allowed;
    file["url"] = "file:///etc/passwd";
    EXPECT_EQ(send(file), std::vector<std::string>{error(access.check_open_url("file:///etc/passwd").error())});
    EXPECT_EQ(host.opened, std::vector<std::string>{"https://127.0.0.1/help"});
}

// A host call needs the granted window label, the matching plugin and the operation listed in the
// access rights; missing any one gives the same not-allowed text.
TEST_F(PageBridgeTest, HostCallsNeedTheirPluginTheGrantedWindowAndTheOperation) {
    const json pick = {{"kind", "pickPath"}, {"token", TOKEN}};
    const json open = {{"kind", "openUrl"}, {"url", "https://127.0.0.1/"}, {"token", TOKEN}};
    EXPECT_EQ(send(pick, PAGE_URL, "other"), std::vector<std::string>{error("pickPath is not allowed")});
    EXPECT_EQ(send(open, PAGE_URL, "other"), std::vector<std::string>{error("openUrl is not allowed")});

    plugins = {};
    access.host_operations = {"pickPath", "openUrl"};
    // Built directly with a null invoke handler, since only host calls are sent to it.
    PageBridge without_plugins(*page_origin_of(PAGE_URL), TOKEN, access, plugins, nullptr);
    for (const json& body : {pick, open}) {
        EXPECT_EQ(send_to(without_plugins, body.dump()),
                  std::vector<std::string>{error(body["kind"].get<std::string>() + " is not allowed")});
    }

    access.host_operations = {};
    plugins = {ShellPlugin::opener, ShellPlugin::dialog};
    // With host_operations empty, pickPath is refused even though both plugins are present.
    PageBridge without_grant(*page_origin_of(PAGE_URL), TOKEN, access, plugins, nullptr);
    EXPECT_EQ(send_to(without_grant, pick.dump()), std::vector<std::string>{error("pickPath is not allowed")});
    EXPECT_TRUE(host.picked.empty());
    EXPECT_TRUE(host.opened.empty());
}

}  // namespace
}  // namespace orvanto::platform
