#include "app/tray.h"

#include "streaming/runner.h"
#include "streaming/store.h"

namespace orvanto::app {

platform::TrayIconOptions tray_icon_options(const platform::Shell& app) {
    platform::TrayIconOptions options;
    options.id = std::string(TRAY_ID);
    options.icon = app.context().default_window_icon;
    options.tooltip = std::string(TRAY_TOOLTIP_IDLE);
    options.menu = {
        {std::string(MENU_SHOW), "Show Orvanto"},
        {std::string(MENU_HIDE), "Hide"},
        {std::string(MENU_QUIT), "Quit"},
    };
    options.menu_on_left_click = false;
    options.on_menu_event = handle_tray_menu_event;
    options.on_tray_event = handle_tray_icon_event;
    options.on_embedded_changed = handle_tray_embedded_changed;
    return options;
}

namespace {

void show_main_window(platform::Shell& app, const std::string& startup_id = {}) {
    platform::Window* window = get_main_window(app);
    if (!window) return;
    (void)window->show();
    (void)window->unminimize();
    if (!startup_id.empty()) (void)window->set_startup_id(startup_id);
    (void)window->set_focus();
}

}  // namespace

void handle_tray_menu_event(platform::Shell& app, std::string_view item_id) {
    if (item_id == MENU_QUIT) {
        // The loop is running whenever a menu event arrives, so the request always gets through.
        (void)app.request_exit(QUIT_EXIT_CODE);
    } else if (item_id == MENU_SHOW) {
        show_main_window(app);
    } else if (item_id == MENU_HIDE) {
        if (platform::Window* window = get_main_window(app)) (void)window->hide();
    }
}

void handle_tray_icon_event(platform::Shell& app, const platform::TrayIconEvent& event) {
    if (event.kind == platform::TrayIconEventKind::click && event.button == platform::MouseButton::left &&
        event.button_state == platform::MouseButtonState::up) {
        show_main_window(app);
    }
}

platform::Window* get_main_window(platform::Shell& app) { return app.window(MAIN_WINDOW_LABEL); }

platform::Question quit_question(std::uint32_t running_streams) {
    const bool one = running_streams == 1;
    const std::string them = one ? "it" : "them";
    return {"Quit Orvanto?",
            (one ? std::string("1 stream is") : std::to_string(running_streams) + " streams are") +
                " running. Quitting stops " + them + "; Keep Running leaves " + them +
                " going in the background, the window minimized where the desktop allows.",
            {std::string(ANSWER_QUIT), std::string(ANSWER_KEEP_RUNNING)}};
}

void handle_main_window_event(platform::Shell& app, platform::Window& window, const platform::WindowEvent& event) {
    if (event.kind() != platform::WindowEventKind::close_requested) return;
    event.prevent_close();
    platform::TrayIcon* tray = app.tray_by_id(TRAY_ID);
    if (tray && tray->is_embedded()) {
        (void)window.hide();
        return;
    }
    // No tray icon, so no Quit but this one: the page has none. A stream still connecting is
    // asked about too: quitting would stop it.
    auto* state = app.state<streaming::AppState>();
    const std::uint32_t running = state ? streaming::count_running_streams(*state) : 0;
    if (running == 0) {
        (void)app.request_exit(QUIT_EXIT_CODE);
        return;
    }
    window.ask(quit_question(running), [&app, &window](std::optional<std::size_t> answer) {
        if (answer == QUIT_ANSWER_INDEX) (void)app.request_exit(QUIT_EXIT_CODE);
        else if (answer) (void)window.minimize();
    });
}

void handle_tray_embedded_changed(platform::Shell& app, bool embedded) {
    if (embedded) return;
    platform::Window* window = get_main_window(app);
    if (!window || window->is_visible()) return;
    (void)window->minimize();
    (void)window->show();
}

void handle_activation_request(platform::Shell& app, const std::string& startup_id) {
    show_main_window(app, startup_id);
}

void handle_run_event(platform::Shell& app, const platform::RunEvent& event) {
    if (event.kind != platform::RunEventKind::exit_requested && event.kind != platform::RunEventKind::exit) return;
    if (auto* state = app.state<streaming::AppState>()) (void)streaming::stop_all_sessions(*state);
}

std::string tray_tooltip_text(std::uint32_t live_streams) {
    if (live_streams == 0) return std::string(TRAY_TOOLTIP_IDLE);
    return std::string(TRAY_TOOLTIP_IDLE) + " \u2014 " + std::to_string(live_streams) + " live";
}

void refresh_tray_tooltip(platform::Shell& app, TrayTooltip& tooltip) {
    auto* state = app.state<streaming::AppState>();
    if (!state) return;
    const std::string text = tray_tooltip_text(streaming::count_active_streams(*state));
    tooltip.set_if_changed(text, [&](const std::string& changed) {
        platform::TrayIcon* tray = app.tray_by_id(TRAY_ID);
        return tray && tray->set_tooltip(changed).ok();
    });
}

}  // namespace orvanto::app
