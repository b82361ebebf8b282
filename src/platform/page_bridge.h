#pragma once

// The page bridge: what every web-view shell speaks with the page's host script, the same way on
// every platform. The shell only moves bytes: it hands each message of the page here with the
// address its view shows, and sends the reply envelope back. Opening a dialog or an address is the
// shell's own work, behind PageBridgeHost.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/answer_once.h"
#include "common/result.h"
#include "config/app_context.h"
#include "platform/desktop_shell.h"

namespace orvanto::platform {

inline constexpr std::string_view BRIDGE_NOT_AVAILABLE = "the host API is not available to this page";

struct PageOrigin {
    std::string scheme;  // lower case
    std::string host;
    int port = -1;  // -1 when the address names none and its scheme has no default
    bool operator==(const PageOrigin&) const = default;
};

// Nothing when the address cannot be read.
std::optional<PageOrigin> page_origin_of(std::string_view url);

// 128 random bits as hex: the secret the host script in the top frame sends with every message.
std::string new_bridge_token();

// What the host script reads: {"ok":true,"value":<value>} or {"error":<text>,"ok":false}.
std::string reply_envelope_value(std::string_view value_json);
std::string reply_envelope_error(std::string_view error_text);

// The page's half of one host call. send receives the envelope exactly once: the first answer, or,
// when none came before the last holder let go, an error saying so. Answers may come from any thread.
class BridgeReply {
public:
    using Send = std::function<void(std::string envelope)>;
    // The answer as it stands: the value's JSON text, or the error text (the page server sends
    // them apart, with their own statuses).
    using SendResult = std::function<void(Result<std::string> answer)>;
    explicit BridgeReply(Send send);
    explicit BridgeReply(SendResult send);
    BridgeReply(const BridgeReply&) = delete;
    BridgeReply& operator=(const BridgeReply&) = delete;

    void resolve_json(const std::string& value_json);
    void reject(const std::string& error_text);

private:
    AnswerOnce<Result<std::string>> m_send;
};

// A pickPath call as read from the page: the title defaulted, extensions without leading dots
// (empty when the dialog shows every file).
struct PickPathRequest {
    bool directory = false;
    std::string title;
    std::vector<std::string> extensions;
};

// The shell's part of the host calls that reach outside the page; called once the bridge has
// checked the call, on the thread that handed the message in.
class PageBridgeHost {
public:
    virtual ~PageBridgeHost() = default;
    virtual void pick_path(const PickPathRequest& request, std::shared_ptr<BridgeReply> reply) = 0;
    // url has passed the access rights' scheme check.
    virtual void open_url(const std::string& url, std::shared_ptr<BridgeReply> reply) = 0;
};

// One message of the page as the shell received it.
struct BridgeMessage {
    std::string_view window_label;             // the window whose view posted it
    std::optional<std::string_view> page_url;  // the top-level address that view shows, if any
    std::string_view body_json;                // the posted value as JSON text
};

// What a shell does with a navigation of the view's top frame.
enum class NavigationVerdict {
    follow,        // the page's own address
    open_outside,  // a link the system's handler opens (the schemes openUrl opens); the view stays
    refuse,        // the view stays where it is
};
enum class NavigationCause { link_clicked, other };

class PageBridge {
public:
    using InvokeHandler = std::function<bool(Invocation&)>;

    PageBridge(PageOrigin page_origin, std::string token, config::AccessRights access, std::vector<ShellPlugin> plugins,
               InvokeHandler invoke);

    const PageOrigin& page_origin() const { return m_page_origin; }
    const std::string& token() const { return m_token; }

    // A page that navigated away would lose the window to a page with no way back.
    NavigationVerdict judge_navigation(std::string_view url, NavigationCause cause) const;

    // Checks origin and token, then answers the call through reply, here or later.
    void handle(const BridgeMessage& message, PageBridgeHost& host, std::shared_ptr<BridgeReply> reply) const;

    // For a shell that has checked the caller itself (the page server: its secret, Host and
    // Origin): the message as parsed, without its token, from the window labelled window_label.
    void handle_checked(std::string_view window_label, nlohmann::json message, PageBridgeHost& host,
                        std::shared_ptr<BridgeReply> reply) const;

private:
    Result<void> check_operation(std::string_view window_label, std::string_view operation, ShellPlugin plugin) const;

    PageOrigin m_page_origin;
    std::string m_token;
    config::AccessRights m_access;
    std::vector<ShellPlugin> m_plugins;
    InvokeHandler m_invoke;
};

}  // namespace orvanto::platform
