#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "streaming/app_state.h"

namespace orvanto::streaming {

// The back end's own preferences, beside the sessions file: only what must hold with no page open.
inline constexpr std::string_view PREFERENCES_FILE_NAME = "preferences.json";

struct Preferences {
    // Every session is started once the sessions are loaded at start-up.
    bool auto_start_streams = false;
};

// The file beside the sessions file, or nothing in a run that keeps no sessions file.
std::optional<std::filesystem::path> preferences_file(AppState& state);

// The defaults when the file is missing or cannot be read or parsed; a key that is missing or of
// another type keeps its default.
Preferences read_preferences(const std::filesystem::path& file);
// Written whole and atomically, as the sessions file is.
Result<void> write_preferences(const std::filesystem::path& file, const Preferences& preferences);

Preferences load_preferences(AppState& state);
// Fails with a text for the user when the file cannot be written or the run keeps no files.
Result<void> set_auto_start_streams(AppState& state, bool on);

}  // namespace orvanto::streaming
