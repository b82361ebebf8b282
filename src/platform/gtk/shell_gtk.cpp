#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "config/embedded_assets.h"
#include "platform/app_paths.h"
#include "platform/desktop_shell.h"
#include "platform/gtk/dialogs.h"
#include "platform/gtk/host_script.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/tray.h"
#include "platform/gtk/web_view_menu.h"
#include "platform/page_bridge.h"

namespace orvanto::platform {

using gtk::pixbuf_from_icon;
using gtk::run_on_main_thread;

namespace {

constexpr const char* PAGE_SCHEME = "orvanto";
constexpr const char* PAGE_HOST = "localhost";

// Worker threads and the engine's reader threads may still run when the loop has ended; static
// destructors would race them, so the process ends without running them.
[[noreturn]] void end_process(int exit_code) {
    std::fflush(nullptr);
    std::_Exit(exit_code);
}

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "Orvanto: %s\n", message.c_str());
    end_process(1);
}

// Sends a reply envelope to the page's pending call. WebKit's objects may only be touched on the
// main thread, so an answer from a worker hops there.
BridgeReply::Send webkit_reply_sender(WebKitScriptMessageReply* reply, JSCContext* js_context) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(js_context);
    return [reply, js_context](std::string envelope) {
        run_on_main_thread([reply, js_context, envelope = std::move(envelope)] {
            // Sent as JSON text: an object value would reach the page with its keys reordered,
            // and the answers' key order is part of what they promise.
            JSCValue* value = jsc_value_new_string(js_context, envelope.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js_context);
        });
    };
}

}  // namespace

struct Window::Impl {
    std::string label;
    Shell* shell = nullptr;
    GtkWidget* window = nullptr;  // null once destroyed
    WebKitWebView* web_view = nullptr;
    std::vector<WindowEventHandler> handlers;
};

struct Shell::Impl {
    config::AppContext context;
    std::vector<ShellPlugin> plugins;
    ManagedState state;
    SetupHook setup;
    CommandHandler invoke_handler;
    Automation automation = Automation::refused;

    Shell* self = nullptr;
    WebKitWebContext* web_context = nullptr;
    std::string page_base;  // the page URL without its file name, ending in "/"
    std::unique_ptr<PageBridge> bridge;
    std::vector<std::unique_ptr<Window>> windows;

    std::mutex tray_mutex;
    std::vector<std::unique_ptr<TrayIcon>> trays;

    GMainLoop* loop = nullptr;
    RunEventHandler on_run_event;
    bool exit_pending = false;
    int exit_code = 0;

    void emit(const RunEvent& event) {
        if (on_run_event) on_run_event(*self, event);
    }
};

// ---- windows -------------------------------------------------------------------------------

Window::Window(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Window::~Window() = default;

const std::string& Window::label() const { return m_impl->label; }

namespace {
Result<GtkWindow*> live_window(Window::Impl& impl) {
    if (!impl.window) return make_error("the window \"" + impl.label + "\" no longer exists");
    return GTK_WINDOW(impl.window);
}
}  // namespace

Result<void> Window::show() {
    GtkWindow* window = ORVANTO_TRY(live_window(*m_impl));
    gtk_widget_show(GTK_WIDGET(window));
    return success();
}

Result<void> Window::unminimize() {
    GtkWindow* window = ORVANTO_TRY(live_window(*m_impl));
    gtk_window_deiconify(window);
    return success();
}

Result<void> Window::set_focus() {
    GtkWindow* window = ORVANTO_TRY(live_window(*m_impl));
    // A window on another workspace would only be marked as demanding attention: it is moved to
    // the one the user is on first.
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    if (native && GDK_IS_X11_WINDOW(native)) {
        const guint32 current = gdk_x11_screen_get_current_desktop(gdk_window_get_screen(native));
        const guint32 desktop = gdk_x11_window_get_desktop(native);
        constexpr guint32 ALL_DESKTOPS = 0xFFFFFFFF;
        if (desktop != current && desktop != ALL_DESKTOPS) gdk_x11_window_move_to_desktop(native, current);
    }
    // The time of the click that asked for it lets the window manager grant the focus.
    gtk_window_present_with_time(window, gtk_get_current_event_time());
    return success();
}

Result<void> Window::hide() {
    GtkWindow* window = ORVANTO_TRY(live_window(*m_impl));
    gtk_widget_hide(GTK_WIDGET(window));
    return success();
}

Result<void> Window::minimize() {
    GtkWindow* window = ORVANTO_TRY(live_window(*m_impl));
    gtk_window_iconify(window);
    return success();
}

bool Window::is_visible() const { return m_impl->window && gtk_widget_get_visible(m_impl->window); }

Result<void> Window::set_startup_id(const std::string& startup_id) {
    GtkWindow* window = ORVANTO_TRY(live_window(*m_impl));
    if (!startup_id.empty()) gtk_window_set_startup_id(window, startup_id.c_str());
    return success();
}

void Window::on_event(WindowEventHandler handler) { m_impl->handlers.push_back(std::move(handler)); }

void Window::ask(Question question, std::function<void(std::optional<std::size_t>)> answered) {
    gtk::ask(m_impl->window ? GTK_WINDOW(m_impl->window) : nullptr, std::move(question), std::move(answered));
}

// ---- the host API bridge: the calls that reach the desktop -----------------------------------

namespace {

std::string scheme_of(const std::string& url) {
    char* scheme = g_uri_parse_scheme(url.c_str());
    std::string text = scheme ? scheme : "";
    g_free(scheme);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
    return text;
}

std::string case_insensitive_glob(std::string_view extension) {
    std::string pattern = "*.";
    for (char c : extension) {
        if (g_ascii_isalpha(c)) {
            pattern += '[';
            pattern += g_ascii_tolower(c);
            pattern += g_ascii_toupper(c);
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            pattern += '[';
            pattern += c;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

struct DialogRequest {
    std::shared_ptr<BridgeReply> reply;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<DialogRequest> request(static_cast<DialogRequest*>(data));
    if (response != GTK_RESPONSE_ACCEPT) {
        request->reply->resolve_json("null");
    } else {
        char* filename = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        char* utf8 = filename ? g_filename_to_utf8(filename, -1, nullptr, nullptr, nullptr) : nullptr;
        if (utf8) {
            request->reply->resolve_json(nlohmann::json(std::string(utf8)).dump());
        } else {
            request->reply->reject(filename ? "the chosen path is not valid UTF-8" : "no path was chosen");
        }
        g_free(utf8);
        g_free(filename);
    }
    g_object_unref(dialog);
}

class GtkBridgeHost final : public PageBridgeHost {
public:
    explicit GtkBridgeHost(Window::Impl& window) : m_window(window) {}

    void pick_path(const PickPathRequest& request, std::shared_ptr<BridgeReply> reply) override {
        if (!m_window.window) return reply->reject("the dialog could not be shown: the window no longer exists");
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            request.title.c_str(), GTK_WINDOW(m_window.window),
            request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        if (!request.extensions.empty()) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, "Video");
            for (const auto& extension : request.extensions) {
                gtk_file_filter_add_pattern(filter, case_insensitive_glob(extension).c_str());
            }
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the floating ref
        }
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), new DialogRequest{std::move(reply)});
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    void open_url(const std::string& url, std::shared_ptr<BridgeReply> reply) override {
        // The launcher picks its handler by GLib's reading of the scheme; it must be an allowed one too.
        const std::string scheme = scheme_of(url);
        const auto& schemes = m_window.shell->context().access.open_url_schemes;
        if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) {
            return reply->reject("openUrl refuses this address");
        }
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
            std::string reason = error ? error->message : "no handler";
            g_clear_error(&error);
            return reply->reject("failed to open " + url + ": " + reason);
        }
        reply->resolve_json("null");
    }

private:
    Window::Impl& m_window;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* body, WebKitScriptMessageReply* reply, gpointer data) {
    auto& window = *static_cast<Window::Impl*>(data);
    auto& shell = window.shell->impl();
    auto bridge_reply = std::make_shared<BridgeReply>(webkit_reply_sender(reply, jsc_value_get_context(body)));

    std::optional<std::string> page_url;
    if (window.web_view) {
        if (const char* uri = webkit_web_view_get_uri(window.web_view)) page_url = uri;
    }
    std::string body_json;
    if (char* json = jsc_value_to_json(body, 0)) {
        body_json = json;
        g_free(json);
    }
    GtkBridgeHost host(window);
    shell.bridge->handle(BridgeMessage{window.label, page_url, body_json}, host, std::move(bridge_reply));
    return TRUE;
}

// A link or a script that would take the view away from the page leaves it where it is; a
// clicked link that the system opens goes to the system's handler, as openUrl does.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto& window = *static_cast<Window::Impl*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string url = uri ? uri : "";
    const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                         webkit_navigation_action_is_user_gesture(action);
    const auto verdict = window.shell->impl().bridge->judge_navigation(
        url, clicked ? NavigationCause::link_clicked : NavigationCause::other);
    // A new window is never made: the page's own address opens in the one view.
    if (verdict == NavigationVerdict::follow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (verdict == NavigationVerdict::open_outside) {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
            std::fprintf(stderr, "Orvanto: cannot open a link of the page: %s\n",
                         error ? error->message : "no handler");
            g_clear_error(&error);
        }
    }
    return TRUE;
}

// ---- page files ----------------------------------------------------------------------------

void finish_request(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view content_type,
                    std::string body) {
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, status, reason);
    const std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // The content type above reaches the loader only; the page's fetch sees these headers.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(config::PAGE_CONTENT_SECURITY_POLICY).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto origin = page_origin_of(uri ? uri : "");
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (origin && origin->host == PAGE_HOST && path) {
        if (auto asset = config::find_embedded_asset(path)) {
            return finish_request(request, 200, "OK", asset->content_type, std::move(asset->bytes));
        }
    }
    finish_request(request, 404, "Not Found", "text/plain", "Not Found");
}

// ---- automation (test build only) ----------------------------------------------------------

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto& shell = *static_cast<Shell::Impl*>(data);
    for (auto& window : shell.windows) {
        if (window->impl().web_view) return window->impl().web_view;
    }
    return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto& shell = *static_cast<Shell::Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell.context.identity.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

// ---- window creation -----------------------------------------------------------------------

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto& window = *static_cast<Window::Impl*>(data);
    bool prevented = false;
    const WindowEvent event(WindowEventKind::close_requested, &prevented);
    for (auto& handler : window.handlers) handler(event);
    return prevented ? TRUE : FALSE;
}

void on_window_destroyed(GtkWidget*, gpointer data) {
    auto& window = *static_cast<Window::Impl*>(data);
    window.window = nullptr;
    window.web_view = nullptr;
    const WindowEvent event(WindowEventKind::destroyed);
    for (auto& handler : window.handlers) handler(event);
    auto& shell = window.shell->impl();
    const bool any_left = std::any_of(shell.windows.begin(), shell.windows.end(),
                                      [](const auto& other) { return other->impl().window != nullptr; });
    if (!any_left) (void)window.shell->request_exit(0);
}

std::string host_script_pattern(const PageOrigin& origin) {
    // Patterns match the host without its port; the bridge checks the full origin itself.
    return origin.scheme + "://" + origin.host + "/*";
}

std::unique_ptr<Window> create_window(Shell::Impl& shell, const config::WindowConfig& config) {
    auto impl = std::make_unique<Window::Impl>();
    impl->label = config.label;
    impl->shell = shell.self;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string pattern = host_script_pattern(shell.bridge->page_origin());
    const char* allow_list[] = {pattern.c_str(), nullptr};
    const std::string source =
        std::string(gtk::HOST_SCRIPT) + "(" + nlohmann::json(shell.bridge->token()).dump() + ");\n";
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, gtk::HOST_MESSAGE_HANDLER, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::orvanto", G_CALLBACK(on_script_message), impl.get());

    impl->web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context,
                                                  "user-content-manager", content, "is-controlled-by-automation",
                                                  shell.automation == Automation::allowed ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_signal_connect(impl->web_view, "decide-policy", G_CALLBACK(on_decide_policy), impl.get());
    if (shell.automation == Automation::refused) {
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(impl->web_view), FALSE);
    }
    if (!config.drag_drop_to_page) {
        // A file dropped on the view would otherwise replace the page with that file.
        gtk_drag_dest_unset(GTK_WIDGET(impl->web_view));
    }
    gtk::keep_only_the_editing_menu(impl->web_view);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    impl->window = window;
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable ? TRUE : FALSE);
    if (config.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (GdkPixbuf* icon = pixbuf_from_icon(shell.context.default_window_icon)) {
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(impl->web_view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), impl.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), impl.get());

    const std::string url = shell.page_base + (shell.context.build.dev_url ? std::string() : config.url);
    webkit_web_view_load_uri(impl->web_view, url.c_str());
    gtk_widget_show_all(GTK_WIDGET(impl->web_view));
    if (config.visible) {
        if (config.focus) gtk_window_present(GTK_WINDOW(window));
        else gtk_widget_show(window);
    }
    return std::make_unique<Window>(std::move(impl));
}

}  // namespace

// ---- tray ----------------------------------------------------------------------------------

Result<TrayIcon*> Shell::add_tray_icon(TrayIconOptions options) {
    if (options.id.empty()) return make_error("a tray icon needs an id");
    if (tray_by_id(options.id)) return make_error("a tray icon with id " + options.id + " exists already");
    for (std::size_t i = 0; i < options.menu.size(); ++i) {
        if (options.menu[i].id.empty()) return make_error("a menu item needs an id");
        for (std::size_t j = 0; j < i; ++j) {
            if (options.menu[j].id == options.menu[i].id)
                return make_error("duplicate menu item id " + options.menu[i].id);
        }
    }
    const auto& identity = m_impl->context.identity;
    auto tray =
        ORVANTO_TRY(gtk::create_tray_icon(*this, std::move(options), identity.product_name, identity.identifier));
    std::lock_guard lock(m_impl->tray_mutex);
    m_impl->trays.push_back(std::move(tray));
    return m_impl->trays.back().get();
}

TrayIcon* Shell::tray_by_id(std::string_view id) {
    std::lock_guard lock(m_impl->tray_mutex);
    for (auto& tray : m_impl->trays) {
        if (tray->id() == id) return tray.get();
    }
    return nullptr;
}

// ---- builder and shell ---------------------------------------------------------------------

ShellBuilder& ShellBuilder::plugin(ShellPlugin plugin) {
    m_plugins.push_back(plugin);
    return *this;
}

ShellBuilder& ShellBuilder::setup(SetupHook hook) {
    m_setup = std::move(hook);
    return *this;
}

ShellBuilder& ShellBuilder::invoke_handler(CommandHandler handler) {
    m_invoke_handler = std::move(handler);
    return *this;
}

ShellBuilder& ShellBuilder::automation(Automation automation) {
    m_automation = automation;
    return *this;
}

void ShellBuilder::fatal_duplicate_state(const char* type_name) {
    fatal(std::string("state of type ") + type_name + " is already managed");
}

Result<std::unique_ptr<Shell>> ShellBuilder::build(config::AppContext context) {
    if (m_automation == Automation::refused) {
        // WebKit opens an inspector server whenever one of these is set: a listening socket that
        // drives the page and so every command. Only the test build keeps it (for WebDriver).
        g_unsetenv("WEBKIT_INSPECTOR_SERVER");
        g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    g_set_prgname(context.identity.identifier.c_str());
    g_set_application_name(context.identity.product_name.c_str());
    // The XEmbed tray icon exists only on X11; under Wayland the X server beside it keeps that
    // fallback, and with it the way back to a window that closing has hidden.
    gdk_set_allowed_backends("x11,*");
    // The page's layers are painted by the CPU rather than through GL: the same pixels, and the web
    // process, which stays up for days, keeps about half the memory. The web process reads this
    // from the environment it inherits; set before GTK starts threads of its own, and a value the
    // user set wins.
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    if (!gtk_init_check(nullptr, nullptr)) return make_error("failed to open the display");

    auto impl = std::make_unique<Shell::Impl>();
    impl->context = std::move(context);
    impl->plugins = std::move(m_plugins);
    impl->state = std::move(m_state);
    impl->setup = std::move(m_setup);
    impl->invoke_handler = std::move(m_invoke_handler);
    impl->automation = m_automation;

    if (const auto& dev_url = impl->context.build.dev_url) {
        impl->page_base = *dev_url;
        if (impl->page_base.empty() || impl->page_base.back() != '/') impl->page_base += '/';
    } else {
        impl->page_base = std::string(PAGE_SCHEME) + "://" + PAGE_HOST + "/";
    }
    auto origin = page_origin_of(impl->page_base);
    if (!origin) return make_error("the page address " + impl->page_base + " cannot be read");
    Shell::Impl* shell_impl = impl.get();
    // Random per run; only the top frame's host script holds the token.
    impl->bridge = std::make_unique<PageBridge>(
        *origin, new_bridge_token(), impl->context.access, impl->plugins, [shell_impl](Invocation& invocation) {
            return shell_impl->invoke_handler && shell_impl->invoke_handler(*shell_impl->self, invocation);
        });

    // The page's local storage lives with the sessions file; without a data folder it lasts one run.
    WebKitWebsiteDataManager* data_manager = nullptr;
    if (auto folder = application_data_folder(impl->context.identity.identifier)) {
        const auto data = (*folder / "webview").string();
        const auto cache = (std::filesystem::path(g_get_user_cache_dir()) / impl->context.identity.identifier).string();
        // WebKit would make them open to every account.
        create_private_folder(*folder);
        create_private_folder(data);
        create_private_folder(cache);
        data_manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                       cache.c_str(), nullptr);
    } else {
        data_manager = webkit_website_data_manager_new_ephemeral();
    }
    impl->web_context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);

    webkit_web_context_register_uri_scheme(impl->web_context, PAGE_SCHEME, on_page_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, PAGE_SCHEME);

    if (impl->automation == Automation::allowed) {
        webkit_web_context_set_automation_allowed(impl->web_context, TRUE);
        g_signal_connect(impl->web_context, "automation-started", G_CALLBACK(on_automation_started), impl.get());
    }

    auto shell = std::make_unique<Shell>(std::move(impl));
    shell->impl().self = shell.get();
    return shell;
}

Shell::Shell(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Shell::~Shell() = default;

const ManagedState& Shell::managed_state() const { return m_impl->state; }
const config::AppContext& Shell::context() const { return m_impl->context; }

Window* Shell::window(std::string_view label) {
    for (auto& window : m_impl->windows) {
        if (window->label() == label) return window.get();
    }
    return nullptr;
}

Result<void> Shell::request_exit(int exit_code) {
    if (!m_impl->loop || !g_main_loop_is_running(m_impl->loop)) return make_error("the event loop is not running");
    if (m_impl->exit_pending) return success();
    m_impl->exit_pending = true;
    m_impl->exit_code = exit_code;
    Impl* impl = m_impl.get();
    run_on_main_thread([impl] {
        impl->emit(RunEvent{RunEventKind::exit_requested, impl->exit_code});
        g_main_loop_quit(impl->loop);
    });
    return success();
}

void Shell::post(std::function<void()> task) { run_on_main_thread(std::move(task)); }

void Shell::show_notice(std::string title, std::string text) {
    Impl* impl = m_impl.get();
    run_on_main_thread([impl, title = std::move(title), text = std::move(text)] {
        GtkWidget* parent = impl->windows.empty() ? nullptr : impl->windows.front()->impl().window;
        gtk::show_notice(parent ? GTK_WINDOW(parent) : nullptr, title, text);
    });
}

void Shell::run(RunEventHandler on_run_event) {
    m_impl->on_run_event = std::move(on_run_event);
    for (const auto& config : m_impl->context.windows) {
        m_impl->windows.push_back(create_window(*m_impl, config));
    }
    if (m_impl->setup) {
        if (auto setup = m_impl->setup(*this); !setup) fatal("failed to set up the application: " + setup.error());
    }
    m_impl->loop = g_main_loop_new(nullptr, FALSE);
    Impl* impl = m_impl.get();
    run_on_main_thread([impl] { impl->emit(RunEvent{RunEventKind::ready, 0}); });
    g_main_loop_run(m_impl->loop);

    m_impl->emit(RunEvent{RunEventKind::exit, m_impl->exit_code});
    for (auto& window : m_impl->windows) {
        if (GtkWidget* widget = window->impl().window) {
            g_signal_handlers_disconnect_by_data(widget, &window->impl());
            gtk_widget_destroy(widget);
        }
    }
    end_process(m_impl->exit_code);
}

}  // namespace orvanto::platform
