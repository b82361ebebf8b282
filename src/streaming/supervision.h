#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "streaming/app_state.h"

namespace orvanto::streaming {

inline constexpr std::uint32_t MAX_RECONNECT_ATTEMPTS = 5;

struct ExitRecord {
    std::string id;
    std::int32_t exit_code = 0;
};

// Removes every child that has ended from the map (its lock held by the caller).
std::vector<ExitRecord> reap_exited_processes(ProcessMap& processes);

// The pause before restart attempt n (1 to 5): 1, 2, 4, 8 and 8 seconds.
std::chrono::milliseconds reconnect_pause(std::uint32_t attempt);

// Handles every ffmpeg that ended since the last pass: statuses, automatic restarts with their
// pauses, and one save when anything ended. Returns when all of that is done.
void supervise_sessions(AppState& state);
// The same with the pauses taken by `pause` instead of a plain thread sleep.
using PauseFunction = std::function<void(std::chrono::milliseconds)>;
void supervise_sessions(AppState& state, const PauseFunction& pause);

}  // namespace orvanto::streaming
