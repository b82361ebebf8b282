#pragma once

#include <chrono>

#include "app/command_runtime.h"

namespace orvanto::app {

// How often the page polls, and so how often supervision runs.
inline constexpr std::chrono::milliseconds SUPERVISION_INTERVAL{3000};

// Supervision for when no page polls: a closed browser window, a hidden window whose view has
// stopped its timers, a service with no window at all. Every SUPERVISION_INTERVAL, when no
// list_sessions or get_session has come for that long, a command worker runs the pass those
// commands run (ended runs, restarts with their pauses, one save) and refreshes the tray's
// tooltip. While a page polls, its polls run the pass, as before. Until the runtime stops.
void start_background_supervision(CommandRuntime& runtime);

}  // namespace orvanto::app
