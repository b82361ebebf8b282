#pragma once

// The desktop web-view application shell: one window per configured entry with the page in a
// web view, the host API the page calls, a tray icon with its menu, and the event loop.
// Everything here runs on the main (event-loop) thread unless a comment says otherwise.
// Implemented on GTK 3 and WebKitGTK in gtk/; a Win32 variant would sit beside it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/invocation.h"
#include "common/result.h"
#include "config/app_context.h"

namespace orvanto::platform {

class Shell;

// Facilities the page may reach beside the program's commands, in registration order.
enum class ShellPlugin { opener, dialog };

enum class RunEventKind { ready, exit_requested, exit };

struct RunEvent {
    RunEventKind kind;
    int exit_code = 0;  // the requested code, for exit_requested and exit
};

enum class MouseButton { left, right, middle, other };
enum class MouseButtonState { down, up };
enum class TrayIconEventKind { click, double_click };

struct TrayIconEvent {
    TrayIconEventKind kind;
    MouseButton button;
    MouseButtonState button_state;
};

enum class WindowEventKind { close_requested, destroyed };

class WindowEvent {
public:
    explicit WindowEvent(WindowEventKind kind, bool* close_prevented = nullptr)
        : m_kind(kind), m_close_prevented(close_prevented) {}

    WindowEventKind kind() const { return m_kind; }
    // Cancels the close this event announces; does nothing for other events.
    void prevent_close() const {
        if (m_close_prevented) *m_close_prevented = true;
    }

private:
    WindowEventKind m_kind;
    bool* m_close_prevented;
};

using WindowEventHandler = std::function<void(const WindowEvent&)>;

struct Question {
    std::string title;
    std::string text;
    // One button each, in this order, the last the default; an underscore marks a mnemonic key.
    std::vector<std::string> answers;
};

// A window of the shell. It stays valid for the whole run, also after its native window was
// destroyed; its operations then fail.
class Window {
public:
    struct Impl;
    explicit Window(std::unique_ptr<Impl> impl);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::string& label() const;
    Result<void> show();
    Result<void> unminimize();
    Result<void> set_focus();
    Result<void> hide();
    Result<void> minimize();
    bool is_visible() const;  // shown, minimized or not; false once hidden or destroyed
    // The startup-notification id of a launch that asked for this window: completes that launch's
    // notification and lets the window manager give the window the focus of that launch.
    Result<void> set_startup_id(const std::string& startup_id);
    void on_event(WindowEventHandler handler);
    // Asks in a dialog of the shell over this window, without blocking: answered gets the index of
    // the chosen answer, or nothing when the dialog was closed without one. While a question is
    // open, another only brings that one to the front (and its answered is never called).
    void ask(Question question, std::function<void(std::optional<std::size_t>)> answered);

    Impl& impl() { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

struct TrayMenuItem {
    std::string id;
    std::string text;
};

struct TrayIconOptions {
    std::string id;
    config::WindowIcon icon;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    bool menu_on_left_click = false;
    std::function<void(Shell&, std::string_view item_id)> on_menu_event;
    std::function<void(Shell&, const TrayIconEvent&)> on_tray_event;
    // A tray host began or stopped showing the icon.
    std::function<void(Shell&, bool embedded)> on_embedded_changed;
};

class TrayIcon {
public:
    struct Impl;
    explicit TrayIcon(std::unique_ptr<Impl> impl);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    const std::string& id() const;
    // Any thread: applied on the main thread, in the order of the calls.
    Result<void> set_tooltip(std::string text);
    // Whether a tray host shows the icon now; without one the icon is nowhere to be seen.
    bool is_embedded() const;

    Impl& impl() { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

using SetupHook = std::function<Result<void>(Shell&)>;
// Answers whether it took the invocation (and with it the duty to reply). For one it did not
// take, the shell rejects the call with command_not_found_text.
using CommandHandler = std::function<bool(Shell&, Invocation&)>;
using RunEventHandler = std::function<void(Shell&, const RunEvent&)>;

// Values the shell keeps for the whole run, one per type.
class ManagedState {
public:
    template <typename T>
    bool insert(std::shared_ptr<T> value) {
        return m_values.emplace(std::type_index(typeid(T)), std::move(value)).second;
    }
    template <typename T>
    T* find() const {
        auto found = m_values.find(std::type_index(typeid(T)));
        return found == m_values.end() ? nullptr : static_cast<T*>(found->second.get());
    }

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_values;
};

enum class Automation { refused, allowed };

class ShellBuilder {
public:
    ShellBuilder& plugin(ShellPlugin plugin);
    // A second value of one type is a fatal error.
    template <typename T>
    ShellBuilder& manage(std::shared_ptr<T> value) {
        if (!m_state.insert(std::move(value))) fatal_duplicate_state(typeid(T).name());
        return *this;
    }
    ShellBuilder& setup(SetupHook hook);
    ShellBuilder& invoke_handler(CommandHandler handler);
    // Lets a WebDriver session drive the web view; only for the test build.
    ShellBuilder& automation(Automation automation);

    // Opens the display and prepares the web engine; the windows come with run().
    Result<std::unique_ptr<Shell>> build(config::AppContext context);

private:
    [[noreturn]] static void fatal_duplicate_state(const char* type_name);

    std::vector<ShellPlugin> m_plugins;
    ManagedState m_state;
    SetupHook m_setup;
    CommandHandler m_invoke_handler;
    Automation m_automation = Automation::refused;
};

class Shell {
public:
    struct Impl;
    explicit Shell(std::unique_ptr<Impl> impl);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Any thread.
    template <typename T>
    T* state() const {
        return managed_state().find<T>();
    }
    const config::AppContext& context() const;

    Window* window(std::string_view label);
    Result<TrayIcon*> add_tray_icon(TrayIconOptions options);
    // Any thread.
    TrayIcon* tray_by_id(std::string_view id);
    // Delivers exit_requested and then ends the event loop with this code.
    Result<void> request_exit(int exit_code);
    // Any thread: runs task on the main thread, once the event loop runs.
    void post(std::function<void()> task);
    // Any thread: tells the user something in a message dialog of the shell that blocks nothing,
    // over the first window and shown also while that window is hidden or minimized. A notice
    // that comes while one is shown joins it (its text added once) instead of opening another.
    void show_notice(std::string title, std::string text);

    // Creates the configured windows, calls the setup hook, runs the event loop and ends the
    // process with the requested exit code. A failing setup hook ends start-up.
    [[noreturn]] void run(RunEventHandler on_run_event);

    Impl& impl() { return *m_impl; }

private:
    const ManagedState& managed_state() const;

    std::unique_ptr<Impl> m_impl;
};

// For a start that ends before any shell is built: shows the message in a plain dialog and
// returns once it is dismissed; returns at once when no display can be opened.
void show_start_up_message(const std::string& title, const std::string& text);

}  // namespace orvanto::platform
