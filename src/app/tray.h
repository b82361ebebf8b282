#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/guarded.h"
#include "platform/desktop_shell.h"

namespace orvanto::app {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view TRAY_ID = "orvanto-tray";
inline constexpr std::string_view TRAY_TOOLTIP_IDLE = "Orvanto";
inline constexpr std::string_view MENU_SHOW = "show";
inline constexpr std::string_view MENU_HIDE = "hide";
inline constexpr std::string_view MENU_QUIT = "quit";
inline constexpr int QUIT_EXIT_CODE = 0;
// The question a close asks while no tray icon is shown and streams run: quit, or keep running
// minimized (the default). An underscore marks the key of a button's mnemonic.
inline constexpr std::string_view ANSWER_QUIT = "_Quit";
inline constexpr std::string_view ANSWER_KEEP_RUNNING = "_Keep Running";
inline constexpr std::size_t QUIT_ANSWER_INDEX = 0;

// The three tray menu items in their order: show, hide, quit.
platform::TrayIconOptions tray_icon_options(const platform::Shell& app);

void handle_tray_menu_event(platform::Shell& app, std::string_view item_id);
void handle_tray_icon_event(platform::Shell& app, const platform::TrayIconEvent& event);
platform::Window* get_main_window(platform::Shell& app);
// "Quit Orvanto?", saying how many streams a quit stops.
platform::Question quit_question(std::uint32_t running_streams);
// A close request hides the window while a tray host shows the icon (the way back). Without one
// it quits at once when no stream runs, else asks whether to quit or to keep running minimized.
void handle_main_window_event(platform::Shell& app, platform::Window& window, const platform::WindowEvent& event);
// A window hidden to the tray while the tray host goes away comes back minimized: no icon is
// left to show it.
void handle_tray_embedded_changed(platform::Shell& app, bool embedded);
// A later start of the program asked for the window: shown, unminimized and focused, as by Show.
void handle_activation_request(platform::Shell& app, const std::string& startup_id);
void handle_run_event(platform::Shell& app, const platform::RunEvent& event);

// "Orvanto" when nothing is live, else "Orvanto — <n> live".
std::string tray_tooltip_text(std::uint32_t live_streams);

// The tooltip text the tray was last given. The page's poll refreshes it every few seconds, mostly
// with nothing changed; only a new text is posted to the main thread. Any thread.
class TrayTooltip {
public:
    // Calls set(text) when text differs from the last text set, under the lock, so that the texts
    // of racing refreshes are posted in the order they were taken. Answers whether it called set.
    template <typename Set>
    bool set_if_changed(const std::string& text, Set&& set) {
        return m_shown.with([&](std::string& shown) {
            if (shown == text) return false;
            if (!set(text)) return false;
            shown = text;
            return true;
        });
    }

private:
    // The tray icon is made with the idle text.
    Guarded<std::string> m_shown{std::string(TRAY_TOOLTIP_IDLE)};
};

// Counts the live streams and gives the tray the text if it changed. Any thread; every failure is
// silent.
void refresh_tray_tooltip(platform::Shell& app, TrayTooltip& tooltip);

}  // namespace orvanto::app
