#pragma once

#include "streaming/app_state.h"

namespace orvanto::streaming {

// Handles every ffmpeg that ended since the last pass: statuses, automatic restarts with their
// pauses, and one save when anything ended. Returns when all of that is done.
void supervise_sessions(AppState& state);

}  // namespace orvanto::streaming
