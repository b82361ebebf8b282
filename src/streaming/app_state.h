#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/guarded.h"
#include "platform/process.h"
#include "proxy_tunnel/tunnel_handle.h"
#include "streaming/records.h"

namespace orvanto::streaming {

inline constexpr std::size_t MAX_LOG_LINES = 250;

using SessionMap = std::unordered_map<std::string, StreamSession>;
using ProcessMap = std::unordered_map<std::string, platform::ChildProcess>;
using TunnelMap = std::unordered_map<std::string, std::vector<proxy_tunnel::TunnelHandle>>;
using SessionLog = std::deque<std::string>;
using LogMap = std::unordered_map<std::string, SessionLog>;

// The one shared state of the back end: five parts, each behind its own lock and shared by
// reference, so that reader threads can keep the part they write alive on their own.
// An operation holds at most one part's lock at a time.
struct AppState {
    std::shared_ptr<Guarded<SessionMap>> sessions;
    std::shared_ptr<Guarded<ProcessMap>> processes;
    std::shared_ptr<Guarded<TunnelMap>> tunnels;
    std::shared_ptr<Guarded<LogMap>> logs;
    std::shared_ptr<Guarded<std::optional<std::filesystem::path>>> sessions_file;
    // Called with no lock held, on a reader thread, when a session turns Streaming. That happens
    // after the command that started it has answered, so the tray's count of live streams would
    // otherwise wait for whatever command comes next. Set once, before any stream starts.
    std::function<void()> on_streaming;
};

}  // namespace orvanto::streaming
