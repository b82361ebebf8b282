#pragma once

// The page and its bridge over HTTP on 127.0.0.1, for a browser to show: for every shell that has
// no embedded web view, and for the test host. Any local process and any page open in the user's
// browser can reach a loopback port, so only the program's own page may call: every call carries
// the secret the page's address gave it once, Host and Origin must name this server, and nothing
// is answered to another origin.
//
//   GET  /<file>              the embedded page files; index.html loads /orvanto-host.js first
//   POST /invoke/<command>    body: the arguments; 200 + the JSON answer, or 400 + the error text
//   POST /host/pick-path      body: {directory, title, extensions}; the path or null
//   POST /host/open-url       body: {url}
//   POST <extra route>        as the caller's route answers
//
// Every call is POST with application/json and the header X-Orvanto-Secret; refusals: 403 (secret,
// Host, Origin), 404, 405 (not POST), 413 (body), 415 (type), 431 (headers), 400 (malformed).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/app_context.h"
#include "platform/desktop_shell.h"
#include "platform/page_bridge.h"

namespace orvanto::platform {

inline constexpr std::string_view SECRET_HEADER = "X-Orvanto-Secret";
inline constexpr std::size_t DEFAULT_MAX_BODY_BYTES = 16 * 1024 * 1024;

// One more call of the caller's own (the test host's), behind the same checks as the bridge.
struct PageRoute {
    std::string path;  // "/test/pick"
    // Gets the request body; answers the JSON value (200) or the error text (400). Runs on the
    // server's thread, so it must not block.
    std::function<Result<std::string>(std::string_view body)> handle;
};

struct PageServerOptions {
    std::uint16_t port = 0;  // 0: the system chooses
    // Empty: a new one of 128 random bits. A caller's own (one kept across restarts) must have at
    // least 32 characters of A-Z, a-z, 0-9, '-' and '_', as it travels in the page's address.
    std::string secret;
    // Tells the page whether pickPath opens a dialog of its own (window.orvantoHost.nativeDialog).
    bool native_dialog = true;
    // false: the page is served without the host script, and runs in its mock mode.
    bool host_script = true;
    config::AccessRights access;  // its window_label names the page's window
    std::vector<ShellPlugin> plugins;
    PageBridge::InvokeHandler invoke;  // as a shell's: false for a name that is no command
    // pickPath and openUrl; called on the server's thread. Must outlive the server.
    PageBridgeHost* host = nullptr;
    std::vector<PageRoute> routes;
    std::size_t max_body_bytes = DEFAULT_MAX_BODY_BYTES;
};

class PageServer {
public:
    // Listening once it returns. A port in use fails with a text that names it.
    static Result<std::unique_ptr<PageServer>> start(PageServerOptions options);

    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;
    ~PageServer();  // stops

    std::uint16_t port() const;
    const std::string& secret() const;
    // What a browser opens: http://127.0.0.1:<port>/#<secret>.
    std::string page_address() const;

    // Closes every connection and ends the server's thread; answers still on their way are
    // dropped. Safe to call twice.
    void stop();

    struct Impl;
    explicit PageServer(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace orvanto::platform
