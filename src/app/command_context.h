#pragma once

#include "streaming/app_state.h"

namespace orvanto::app {

// What a command needs from its host besides its JSON arguments: the shared state and the tray.
// The desktop shell implements it; the test host stubs the tray.
class CommandContext {
public:
    virtual ~CommandContext() = default;

    virtual streaming::AppState& app_state() = 0;
    // Called from command tasks on worker threads; must not fail and must not block for long.
    virtual void refresh_tray_tooltip() = 0;
};

}  // namespace orvanto::app
