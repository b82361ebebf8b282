#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "config/embedded_assets.h"
#include "platform/app_paths.h"
#include "platform/desktop_shell.h"
#include "platform/gtk/host_script.h"
#include "platform/random.h"

namespace orvanto::platform {
namespace {

constexpr const char* PAGE_SCHEME = "orvanto";
constexpr const char* PAGE_HOST = "localhost";
constexpr const char* PAGE_CONTENT_SECURITY_POLICY = "frame-src 'none'; child-src 'none'; object-src 'none'";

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

void run_on_main_thread(std::function<void()> task) {
    // g_main_context_invoke would run the task right here on a worker when no thread owns the
    // context (before or after the loop); an idle source always runs on the loop's thread.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string random_token() {
    std::array<std::byte, 16> bytes;
    fill_random(bytes);
    std::string text;
    for (std::byte b : bytes) {
        constexpr const char* digits = "0123456789abcdef";
        text += digits[std::to_integer<unsigned>(b) >> 4];
        text += digits[std::to_integer<unsigned>(b) & 0xf];
    }
    return text;
}

GdkPixbuf* pixbuf_from_icon(const config::WindowIcon& icon) {
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
        return nullptr;
    }
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

struct Origin {
    std::string scheme;
    std::string host;
    int port = -1;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const char* uri) {
    if (!uri) return std::nullopt;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return std::nullopt;
    Origin origin;
    origin.scheme = g_uri_get_scheme(parsed) ? g_uri_get_scheme(parsed) : "";
    std::transform(origin.scheme.begin(), origin.scheme.end(), origin.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
    origin.host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    origin.port = g_uri_get_port(parsed);
    if (origin.port == -1 && origin.scheme == "http") origin.port = 80;
    if (origin.port == -1 && origin.scheme == "https") origin.port = 443;
    g_uri_unref(parsed);
    return origin;
}

// The page's half of one host call. The WebKit objects may only be touched on the main thread,
// so answering from a worker hops there, and an answer that never came is sent as an error.
class ReplyChannel {
public:
    ReplyChannel(WebKitScriptMessageReply* reply, JSCContext* js_context)
        : m_reply(webkit_script_message_reply_ref(reply)), m_js_context(JSC_CONTEXT(g_object_ref(js_context))) {}
    ReplyChannel(const ReplyChannel&) = delete;
    ReplyChannel& operator=(const ReplyChannel&) = delete;
    ~ReplyChannel() {
        if (!m_answered.exchange(true)) post(error_json("the host call ended without an answer"));
    }

    // Any thread; only the first answer counts.
    void resolve_json(const std::string& value_json) {
        if (!m_answered.exchange(true)) post(R"({"ok":true,"value":)" + value_json + "}");
    }
    void reject(const std::string& error_text) {
        if (!m_answered.exchange(true)) post(error_json(error_text));
    }

private:
    static std::string error_json(const std::string& text) {
        return nlohmann::json{{"ok", false}, {"error", text}}.dump(-1, ' ', false,
                                                                    nlohmann::json::error_handler_t::replace);
    }

    void post(std::string reply_json) {
        WebKitScriptMessageReply* reply = m_reply;
        JSCContext* js_context = m_js_context;
        run_on_main_thread([reply, js_context, reply_json = std::move(reply_json)] {
            // Sent as JSON text: an object value would reach the page with its keys reordered,
            // and the answers' key order is part of what they promise.
            JSCValue* value = jsc_value_new_string(js_context, reply_json.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js_context);
        });
    }

    WebKitScriptMessageReply* m_reply;
    JSCContext* m_js_context;
    std::atomic<bool> m_answered{false};
};

}  // namespace

struct TrayIcon::Impl {
    std::string id;
    Shell* shell = nullptr;
    GtkStatusIcon* status_icon = nullptr;
    GtkWidget* menu = nullptr;
    TrayIconOptions options;
    std::vector<std::string> item_ids;  // kept alive for the menu's signal data
};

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
    Origin page_origin;
    std::string bridge_token;  // random per run; only the top frame's host script holds it
    std::vector<std::unique_ptr<Window>> windows;

    std::mutex tray_mutex;
    std::vector<std::unique_ptr<TrayIcon>> trays;

    GMainLoop* loop = nullptr;
    RunEventHandler on_run_event;
    bool exit_pending = false;
    int exit_code = 0;

    bool has_plugin(ShellPlugin plugin) const {
        return std::find(plugins.begin(), plugins.end(), plugin) != plugins.end();
    }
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
    auto window = live_window(*m_impl);
    if (!window) return make_error(window.error());
    gtk_widget_show(GTK_WIDGET(*window));
    return success();
}

Result<void> Window::unminimize() {
    auto window = live_window(*m_impl);
    if (!window) return make_error(window.error());
    gtk_window_deiconify(*window);
    return success();
}

Result<void> Window::set_focus() {
    auto window = live_window(*m_impl);
    if (!window) return make_error(window.error());
    // The time of the click that asked for it lets the window manager grant the focus.
    gtk_window_present_with_time(*window, gtk_get_current_event_time());
    return success();
}

Result<void> Window::hide() {
    auto window = live_window(*m_impl);
    if (!window) return make_error(window.error());
    gtk_widget_hide(GTK_WIDGET(*window));
    return success();
}

Result<void> Window::minimize() {
    auto window = live_window(*m_impl);
    if (!window) return make_error(window.error());
    gtk_window_iconify(*window);
    return success();
}

bool Window::is_visible() const { return m_impl->window && gtk_widget_get_visible(m_impl->window); }

Result<void> Window::set_startup_id(const std::string& startup_id) {
    auto window = live_window(*m_impl);
    if (!window) return make_error(window.error());
    if (!startup_id.empty()) gtk_window_set_startup_id(*window, startup_id.c_str());
    return success();
}

void Window::on_event(WindowEventHandler handler) { m_impl->handlers.push_back(std::move(handler)); }

// ---- the host API bridge -------------------------------------------------------------------

namespace {

std::string scheme_of(const std::string& url) {
    char* scheme = g_uri_parse_scheme(url.c_str());
    std::string text = scheme ? scheme : "";
    g_free(scheme);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
    return text;
}

Result<void> check_operation(Shell::Impl& shell, Window::Impl& window, std::string_view operation,
                             ShellPlugin plugin) {
    const auto& access = shell.context.access;
    if (!shell.has_plugin(plugin) || access.window_label != window.label || !access.allows_operation(operation)) {
        return make_error(std::string(operation) + " is not allowed");
    }
    return success();
}

void open_url(Shell::Impl& shell, Window::Impl& window, const nlohmann::json& message,
              const std::shared_ptr<ReplyChannel>& channel) {
    if (auto allowed = check_operation(shell, window, "openUrl", ShellPlugin::opener); !allowed) {
        return channel->reject(allowed.error());
    }
    auto url = message.find("url");
    if (url == message.end() || !url->is_string()) return channel->reject("openUrl needs a url text");
    const std::string text = url->get<std::string>();
    if (auto checked = shell.context.access.check_open_url(text); !checked) return channel->reject(checked.error());
    // The launcher picks its handler by GLib's reading of the scheme; it must be an allowed one too.
    const std::string scheme = scheme_of(text);
    const auto& schemes = shell.context.access.open_url_schemes;
    if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) {
        return channel->reject("openUrl refuses this address");
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
        std::string reason = error ? error->message : "no handler";
        g_clear_error(&error);
        return channel->reject("failed to open " + text + ": " + reason);
    }
    channel->resolve_json("null");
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
    std::shared_ptr<ReplyChannel> channel;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<DialogRequest> request(static_cast<DialogRequest*>(data));
    if (response != GTK_RESPONSE_ACCEPT) {
        request->channel->resolve_json("null");
    } else {
        char* filename = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        char* utf8 = filename ? g_filename_to_utf8(filename, -1, nullptr, nullptr, nullptr) : nullptr;
        if (utf8) {
            request->channel->resolve_json(nlohmann::json(std::string(utf8)).dump());
        } else {
            request->channel->reject(filename ? "the chosen path is not valid UTF-8" : "no path was chosen");
        }
        g_free(utf8);
        g_free(filename);
    }
    g_object_unref(dialog);
}

void pick_path(Shell::Impl& shell, Window::Impl& window, const nlohmann::json& message,
               const std::shared_ptr<ReplyChannel>& channel) {
    if (auto allowed = check_operation(shell, window, "pickPath", ShellPlugin::dialog); !allowed) {
        return channel->reject(allowed.error());
    }
    if (!window.window) return channel->reject("the dialog could not be shown: the window no longer exists");
    const bool directory = message.value("directory", false) == true;
    std::string title = directory ? "Select a folder" : "Select a video file";
    if (auto given = message.find("title"); given != message.end() && given->is_string() && !given->empty()) {
        title = given->get<std::string>();
    }
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window.window),
                                    directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                                    nullptr, nullptr);
    if (auto extensions = message.find("extensions");
        !directory && extensions != message.end() && extensions->is_array() && !extensions->empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, "Video");
        for (const auto& extension : *extensions) {
            if (!extension.is_string()) continue;
            std::string_view text = extension.get_ref<const std::string&>();
            while (!text.empty() && text.front() == '.') text.remove_prefix(1);
            if (!text.empty()) gtk_file_filter_add_pattern(filter, case_insensitive_glob(text).c_str());
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the floating ref
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), new DialogRequest{channel});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void invoke_command(Shell::Impl& shell, nlohmann::json& message, const std::shared_ptr<ReplyChannel>& channel) {
    auto command = message.find("command");
    if (command == message.end() || !command->is_string()) return channel->reject("invoke needs a command name");
    // Handed on whatever its shape: the name decides first, and arguments that are not an object
    // hold no keys, as the test host hands them on too.
    // Moved out, not copied: a copy recurses once per level of nesting.
    nlohmann::json args;
    if (auto found = message.find("args"); found != message.end()) args = std::move(*found);

    HostInvocation invocation{command->get<std::string>(), std::move(args), [channel](Result<std::string> answer) {
                                  if (answer) channel->resolve_json(*answer);
                                  else channel->reject(answer.error());
                              }};
    const std::string name = invocation.command;
    if (!shell.invoke_handler || !shell.invoke_handler(*shell.self, invocation)) {
        channel->reject("Command " + name + " not found");
    }
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* body, WebKitScriptMessageReply* reply, gpointer data) {
    auto& window = *static_cast<Window::Impl*>(data);
    auto& shell = window.shell->impl();
    auto channel = std::make_shared<ReplyChannel>(reply, jsc_value_get_context(body));

    // The handler is visible to whatever page the view shows; only the application's own page
    // may use it.
    if (!window.web_view || origin_of(webkit_web_view_get_uri(window.web_view)) != shell.page_origin) {
        channel->reject("the host API is not available to this page");
        return TRUE;
    }
    nlohmann::json message;
    if (char* json = jsc_value_to_json(body, 0)) {
        message = nlohmann::json::parse(json, nullptr, false);
        g_free(json);
    }
    // The top-level address says nothing about the frame a message came from: frames inside the
    // page see the handler too, but not the token.
    auto token = message.is_object() ? message.find("token") : message.end();
    if (!message.is_object() || token == message.end() || *token != shell.bridge_token) {
        channel->reject("the host API is not available to this page");
        return TRUE;
    }
    const std::string kind = message.is_object() ? message.value("kind", std::string()) : std::string();
    if (kind == "invoke") invoke_command(shell, message, channel);
    else if (kind == "pickPath") pick_path(shell, window, message, channel);
    else if (kind == "openUrl") open_url(shell, window, message, channel);
    else channel->reject("unknown host call");
    return TRUE;
}

// ---- page files ----------------------------------------------------------------------------

void finish_request(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view content_type,
                    std::string body) {
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, status, reason);
    const std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // The content type above reaches the loader only; the page's fetch sees these headers.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // The page needs no frames, and a framed document from elsewhere is the one kind of foreign
    // code that could sit inside it and post to the host API's handler.
    soup_message_headers_append(headers, "Content-Security-Policy", PAGE_CONTENT_SECURITY_POLICY);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer) {
    auto origin = origin_of(webkit_uri_scheme_request_get_uri(request));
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

std::string host_script_pattern(const Origin& origin) {
    // Patterns match the host without its port; the bridge checks the full origin itself.
    return origin.scheme + "://" + origin.host + "/*";
}

std::unique_ptr<Window> create_window(Shell::Impl& shell, const config::WindowConfig& config) {
    auto impl = std::make_unique<Window::Impl>();
    impl->label = config.label;
    impl->shell = shell.self;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string pattern = host_script_pattern(shell.page_origin);
    const char* allow_list[] = {pattern.c_str(), nullptr};
    const std::string source = std::string(gtk::HOST_SCRIPT) + "(" + nlohmann::json(shell.bridge_token).dump() + ");\n";
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, gtk::HOST_MESSAGE_HANDLER, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::orvanto", G_CALLBACK(on_script_message), impl.get());

    impl->web_view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context, "user-content-manager", content,
        "is-controlled-by-automation", shell.automation == Automation::allowed ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    if (shell.automation == Automation::refused) {
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(impl->web_view), FALSE);
    }
    if (!config.drag_drop_to_page) {
        // A file dropped on the view would otherwise replace the page with that file.
        gtk_drag_dest_unset(GTK_WIDGET(impl->web_view));
    }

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

G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // GtkStatusIcon: the one tray API here with a tooltip and a left click of its own

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
TrayIcon::~TrayIcon() = default;

const std::string& TrayIcon::id() const { return m_impl->id; }

Result<void> TrayIcon::set_tooltip(std::string text) {
    GtkStatusIcon* icon = m_impl->status_icon;
    run_on_main_thread([icon, text = std::move(text)] { gtk_status_icon_set_tooltip_text(icon, text.c_str()); });
    return success();
}

bool TrayIcon::is_embedded() const { return gtk_status_icon_is_embedded(m_impl->status_icon) == TRUE; }

namespace {

MouseButton button_of(guint button) {
    switch (button) {
    case 1: return MouseButton::left;
    case 2: return MouseButton::middle;
    case 3: return MouseButton::right;
    default: return MouseButton::other;
    }
}

gboolean on_tray_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto& tray = *static_cast<TrayIcon::Impl*>(data);
    if (!tray.options.on_tray_event) return FALSE;
    TrayIconEvent tray_event{TrayIconEventKind::click, button_of(event->button),
                             event->type == GDK_BUTTON_RELEASE ? MouseButtonState::up : MouseButtonState::down};
    if (event->type == GDK_2BUTTON_PRESS) tray_event.kind = TrayIconEventKind::double_click;
    else if (event->type == GDK_3BUTTON_PRESS) return FALSE;
    tray.options.on_tray_event(*tray.shell, tray_event);
    return FALSE;  // the icon's own handling (the context menu) still runs
}

void popup_menu(TrayIcon::Impl& tray, guint button, guint32 time) {
    gtk_menu_popup(GTK_MENU(tray.menu), nullptr, nullptr, gtk_status_icon_position_menu, tray.status_icon, button,
                   time);
}

void on_tray_popup_menu(GtkStatusIcon*, guint button, guint32 time, gpointer data) {
    popup_menu(*static_cast<TrayIcon::Impl*>(data), button, time);
}

void on_tray_activate(GtkStatusIcon*, gpointer data) {
    popup_menu(*static_cast<TrayIcon::Impl*>(data), 1, gtk_get_current_event_time());
}

void on_tray_embedded_changed(GObject* icon, GParamSpec*, gpointer data) {
    auto& tray = *static_cast<TrayIcon::Impl*>(data);
    if (tray.options.on_embedded_changed) {
        tray.options.on_embedded_changed(*tray.shell, gtk_status_icon_is_embedded(GTK_STATUS_ICON(icon)) == TRUE);
    }
}

struct MenuItemData {
    TrayIcon::Impl* tray;
    std::size_t index;
};

void on_menu_item_activate(GtkMenuItem*, gpointer data) {
    auto& item = *static_cast<MenuItemData*>(data);
    if (item.tray->options.on_menu_event) {
        item.tray->options.on_menu_event(*item.tray->shell, item.tray->item_ids[item.index]);
    }
}

}  // namespace

Result<TrayIcon*> Shell::add_tray_icon(TrayIconOptions options) {
    if (options.id.empty()) return make_error("a tray icon needs an id");
    if (tray_by_id(options.id)) return make_error("a tray icon with id " + options.id + " exists already");
    for (std::size_t i = 0; i < options.menu.size(); ++i) {
        if (options.menu[i].id.empty()) return make_error("a menu item needs an id");
        for (std::size_t j = 0; j < i; ++j) {
            if (options.menu[j].id == options.menu[i].id) return make_error("duplicate menu item id " + options.menu[i].id);
        }
    }
    GdkPixbuf* pixbuf = pixbuf_from_icon(options.icon);
    if (!pixbuf) return make_error("the tray icon needs an RGBA image");

    auto impl = std::make_unique<TrayIcon::Impl>();
    impl->id = options.id;
    impl->shell = this;
    impl->status_icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    // NB: no gtk_status_icon_set_name: on an icon already embedded it re-creates the tray window,
    // and GDK then thaws updates it never froze (a Gdk-CRITICAL at every start with a tray host).
    gtk_status_icon_set_title(impl->status_icon, m_impl->context.identity.product_name.c_str());
    gtk_status_icon_set_tooltip_text(impl->status_icon, options.tooltip.c_str());

    impl->menu = gtk_menu_new();
    g_object_ref_sink(impl->menu);
    for (std::size_t i = 0; i < options.menu.size(); ++i) {
        impl->item_ids.push_back(options.menu[i].id);
        GtkWidget* item = gtk_menu_item_new_with_label(options.menu[i].text.c_str());
        g_signal_connect_data(item, "activate", G_CALLBACK(on_menu_item_activate), new MenuItemData{impl.get(), i},
                              [](gpointer data, GClosure*) { delete static_cast<MenuItemData*>(data); },
                              GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), item);
    }
    gtk_widget_show_all(impl->menu);

    g_signal_connect(impl->status_icon, "button-press-event", G_CALLBACK(on_tray_button), impl.get());
    g_signal_connect(impl->status_icon, "button-release-event", G_CALLBACK(on_tray_button), impl.get());
    g_signal_connect(impl->status_icon, "popup-menu", G_CALLBACK(on_tray_popup_menu), impl.get());
    g_signal_connect(impl->status_icon, "notify::embedded", G_CALLBACK(on_tray_embedded_changed), impl.get());
    if (options.menu_on_left_click) g_signal_connect(impl->status_icon, "activate", G_CALLBACK(on_tray_activate), impl.get());
    impl->options = std::move(options);

    std::lock_guard lock(m_impl->tray_mutex);
    m_impl->trays.push_back(std::make_unique<TrayIcon>(std::move(impl)));
    return m_impl->trays.back().get();
}

G_GNUC_END_IGNORE_DEPRECATIONS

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
    // The tray icon exists only on X11; under Wayland the X server beside it keeps the tray, and
    // with it the way back to a window that closing has hidden.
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
    auto origin = origin_of(impl->page_base.c_str());
    if (!origin) return make_error("the page address " + impl->page_base + " cannot be read");
    impl->page_origin = *origin;
    impl->bridge_token = random_token();

    // The page's local storage lives with the sessions file; without a data folder it lasts one run.
    WebKitWebsiteDataManager* data_manager = nullptr;
    if (auto folder = application_data_folder(impl->context.identity.identifier)) {
        const auto data = (*folder / "webview").string();
        const auto cache = (std::filesystem::path(g_get_user_cache_dir()) / impl->context.identity.identifier).string();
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
