#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/command_runtime.h"
#include "common/invocation.h"
#include "common/result.h"

namespace orvanto::app {

inline constexpr std::array<std::string_view, 18> COMMAND_NAMES = {
    "get_platforms",     "get_presets",       "ffmpeg_check", "create_stream_session",
    "rename_session",    "duplicate_session", "start_stream", "stop_stream",
    "start_all_streams", "stop_all_streams",  "get_session",  "list_sessions",
    "delete_session",    "get_logs",          "test_proxy",   "browse_folder",
    "get_auto_start",    "set_auto_start",
};

// Target of test_proxy when the page gives none: a public anycast DNS resolver that answers on 443.
inline constexpr std::string_view DEFAULT_PROXY_TEST_HOST = "1.1.1.1";
inline constexpr std::uint16_t DEFAULT_PROXY_TEST_PORT = 443;

bool is_command_name(std::string_view name);

// Starts the named command as a task of its own and answers true; the reply is then called once,
// on a worker thread. For a name that is none of the commands it answers false without touching
// the reply, and the caller rejects the call with command_not_found_text(name).
bool dispatch_command(CommandRuntime& runtime, Invocation invocation);

// Call once the sessions are loaded. When "Auto-start streams" is on, starts every session as
// Start All does, on a worker, and answers true; each session that does not start is told on
// standard error. Off (the default), it starts nothing and answers false.
bool start_streams_at_start_up(CommandRuntime& runtime);

}  // namespace orvanto::app
