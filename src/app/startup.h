#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "common/result.h"
#include "config/app_context.h"
#include "platform/desktop_shell.h"

namespace orvanto::app {

inline constexpr std::string_view SESSIONS_FILE_NAME = "sessions.json";
inline constexpr std::size_t CONTEXT_THREAD_STACK_SIZE = 8 * 1024 * 1024;
inline constexpr std::string_view CONTEXT_THREAD_NAME = "app-context";
inline constexpr int CONTEXT_PANIC_EXIT_CODE = 101;

// The whole start-up; the process ends inside the event loop. Only the test build of the
// application passes Automation::allowed.
[[noreturn]] void run(platform::Automation automation = platform::Automation::refused);

// The shell's setup hook: loads the sessions, builds the tray, makes closing the window hide it.
Result<void> setup_app(platform::Shell& app);

// Runs build on a thread of its own with an 8 MiB stack and waits for it. When build throws, one
// line goes to standard error and the process ends with exit code 101.
config::AppContext build_context_on_thread(const std::function<config::AppContext()>& build);

}  // namespace orvanto::app
