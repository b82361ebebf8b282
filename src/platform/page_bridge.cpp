/*
 * Checks and routes the calls a web-view page posts to the host. handle lets through only messages
 * whose top-level address has the page's origin and whose body carries the bridge token;
 * handle_checked then dispatches on "kind", to the invoke handler or, once check_operation allows
 * it, to PageBridgeHost. Each call is answered through a shared BridgeReply, whose Send form wraps
 * the result in the JSON envelope the host script reads. judge_navigation separately decides where
 * the view's top frame may go.
 */
#include "platform/page_bridge.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "platform/random.h"
#include "url/url.h"

namespace orvanto::platform {

std::optional<PageOrigin> page_origin_of(std::string_view url) {
    auto parsed = url::parse(url);
    if (!parsed) return std::nullopt;
    PageOrigin origin;
    origin.scheme = parsed->scheme;
    origin.host = parsed->host.value_or("");
    if (parsed->port) origin.port = *parsed->port;
    else if (origin.scheme == "http") origin.port = 80;
    else if (origin.scheme == "https") origin.port = 443;
    return origin;
}

// 16 random bytes are the 128 bits; hex gives 32 characters.
std::string new_bridge_token() {
    std::array<std::byte, 16> bytes;
    fill_random(bytes);
    return hex_encode(bytes);
}

// value_json is spliced in as it stands, so it must already be one complete JSON value.
std::string reply_envelope_value(std::string_view value_json) {
    return std::string(R"({"ok":true,"value":)") + std::string(value_json) + "}";
}

// The replace handler turns invalid UTF-8 in the text into U+FFFD rather than throwing; nlohmann
// orders object keys, hence "error" before "ok".
std::string reply_envelope_error(std::string_view error_text) {
    return nlohmann::json{{"ok", false}, {"error", error_text}}.dump(-1, ' ', false,
                                                                     nlohmann::json::error_handler_t::replace);
}

// send is wrapped together with the error result for a call that ended without an answer.
BridgeReply::BridgeReply(SendResult send)
    : m_send(std::move(send), Result<std::string>(make_error("the host call ended without an answer"))) {}

BridgeReply::BridgeReply(Send send)
    : BridgeReply(SendResult([send = std::move(send)](Result<std::string> answer) {
          // A value result becomes the "ok":true envelope, an error the "ok":false one.
          send(answer ? reply_envelope_value(*answer) : reply_envelope_error(answer.error()));
      })) {}

void BridgeReply::resolve_json(const std::string& value_json) { m_send(value_json); }

void BridgeReply::reject(const std::string& error_text) { m_send(make_error(error_text)); }

PageBridge::PageBridge(PageOrigin page_origin, std::string token, config::AccessRights access,
                       std::vector<ShellPlugin> plugins, InvokeHandler invoke)
    : m_page_origin(std::move(page_origin)), m_token(std::move(token)), m_access(std::move(access)),
      m_plugins(std::move(plugins)), m_invoke(std::move(invoke)) {}

// Only the page's own origin is followed; a clicked link that the access rights would let openUrl
// open goes to the system; any other cause or address is refused. An unreadable address gives
// nothing, which never equals the stored origin.
NavigationVerdict PageBridge::judge_navigation(std::string_view url, NavigationCause cause) const {
    if (page_origin_of(url) == m_page_origin) return NavigationVerdict::follow;
    // A srcdoc frame's own document: it loads nothing, and its frame never holds the host API.
    if (url == "about:srcdoc") return NavigationVerdict::follow;
    if (cause == NavigationCause::link_clicked && m_access.check_open_url(url)) return NavigationVerdict::open_outside;
    return NavigationVerdict::refuse;
}

Result<void> PageBridge::check_operation(std::string_view window_label, std::string_view operation,
                                         ShellPlugin plugin) const {
    // All three tests must pass: the plugin is registered with this bridge, the caller's window
    // label is the access rights' own, and the operation is allowed. Every failure gives the same
    // text, such as "openUrl is not allowed".
    const bool registered = std::find(m_plugins.begin(), m_plugins.end(), plugin) != m_plugins.end();
    if (!registered || m_access.window_label != window_label || !m_access.allows_operation(operation)) {
        return make_error(std::string(operation) + " is not allowed");
    }
    return success();
}

namespace {

void invoke_command(const PageBridge::InvokeHandler& handler, nlohmann::json& message,
                    const std::shared_ptr<BridgeReply>& reply) {
    auto command = message.find("command");
    // Without a string command nothing is handed on; the page gets the error at once.
    if (command == message.end() || !command->is_string()) return reply->reject("invoke needs a command name");
    // Handed on whatever its shape: the name decides first, and arguments that are not an object
    // hold no keys, as the test host hands them on too.
    // Moved out, not copied: a copy recurses once per level of nesting.
    nlohmann::json args;
    if (auto found = message.find("args"); found != message.end()) args = std::move(*found);

    // The handler's answer callback routes each result into the shared reply, a value as JSON
    // text.
    Invocation invocation{command->get<std::string>(), std::move(args), [reply](Result<std::string> answer) {
                              if (answer) reply->resolve_json(*answer);
                              else reply->reject(answer.error());
                          }};
    // Copied before the call, since the handler receives invocation by non-const reference and may
    // move out of it.
    const std::string name = invocation.command;
    // No handler, or one returning false, means no command claimed the name.
    if (!handler || !handler(invocation)) reply->reject(command_not_found_text(name));
}

PickPathRequest read_pick_path(const nlohmann::json& message) {
    PickPathRequest request;
    auto directory = message.find("directory");
    // Only the JSON value true asks for a folder; the string "true" still gives a file dialog.
    request.directory = directory != message.end() && *directory == true;
    request.title = request.directory ? "Select a folder" : "Select a video file";
    if (auto given = message.find("title");
        given != message.end() && given->is_string() && !given->get_ref<const std::string&>().empty()) {
        request.title = given->get<std::string>();
    }
    auto extensions = message.find("extensions");
    // Extensions are ignored for a folder dialog and when absent or not an array; the list then
    // stays empty.
    if (request.directory || extensions == message.end() || !extensions->is_array()) return request;
    for (const auto& extension : *extensions) {
        if (!extension.is_string()) continue;
        std::string_view text = extension.get_ref<const std::string&>();
        while (!text.empty() && text.front() == '.') text.remove_prefix(1);
        if (!text.empty()) request.extensions.emplace_back(text);
    }
    return request;
}

}  // namespace

void PageBridge::handle(const BridgeMessage& message, PageBridgeHost& host, std::shared_ptr<BridgeReply> reply) const {
    // The handler is visible to whatever page the view shows; only the application's own page
    // may use it.
    if (!message.page_url || page_origin_of(*message.page_url) != m_page_origin) {
        return reply->reject(std::string(BRIDGE_NOT_AVAILABLE));
    }
    // Without exceptions a malformed body parses to a discarded value, which is not an object and
    // so is refused below.
    nlohmann::json body = nlohmann::json::parse(message.body_json, nullptr, false);
    // The top-level address says nothing about the frame a message came from: frames inside the
    // page see the handler too, but not the token.
    auto token = body.is_object() ? body.find("token") : body.end();
    // The token is compared as JSON to the stored text, so a number or any non-string token never
    // matches.
    if (!body.is_object() || token == body.end() || *token != m_token) {
        return reply->reject(std::string(BRIDGE_NOT_AVAILABLE));
    }
    // The token stays inside body; handle_checked reads only the keys it knows.
    handle_checked(message.window_label, std::move(body), host, std::move(reply));
}

void PageBridge::handle_checked(std::string_view window_label, nlohmann::json body, PageBridgeHost& host,
                                std::shared_ptr<BridgeReply> reply) const {
    // Needed here too: handle_checked is also called directly by a shell that parsed the message
    // itself.
    if (!body.is_object()) return reply->reject("unknown host call");
    auto kind_value = body.find("kind");
    // A missing or non-string kind becomes "", which matches no branch and ends as "unknown host
    // call".
    const std::string kind = kind_value != body.end() && kind_value->is_string() ? kind_value->get<std::string>() : "";
    if (kind == "invoke") return invoke_command(m_invoke, body, reply);
    if (kind == "pickPath") {
        if (auto allowed = check_operation(window_label, "pickPath", ShellPlugin::dialog); !allowed) {
            return reply->reject(allowed.error());
        }
        return host.pick_path(read_pick_path(body), std::move(reply));
    }
    if (kind == "openUrl") {
        if (auto allowed = check_operation(window_label, "openUrl", ShellPlugin::opener); !allowed) {
            return reply->reject(allowed.error());
        }
        auto url = body.find("url");
        if (url == body.end() || !url->is_string()) return reply->reject("openUrl needs a url text");
        const std::string text = url->get<std::string>();
        // Even an allowed openUrl must pass the access rights' check of the address itself.
        if (auto checked = m_access.check_open_url(text); !checked) return reply->reject(checked.error());
        return host.open_url(text, std::move(reply));
    }
    reply->reject("unknown host call");
}

}  // namespace orvanto::platform
