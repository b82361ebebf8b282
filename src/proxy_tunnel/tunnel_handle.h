#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace orvanto::proxy_tunnel {

// An abortable task running on the tunnel runtime.
class TaskHandle {
public:
    virtual ~TaskHandle() = default;
    // Stops the task at once; safe to call more than once and from any thread.
    virtual void abort() = 0;
};

// The process a tunnel serves, once it runs. Where the system names a connection's owner by
// process rather than by user, a tunnel admits no connection before it is known.
class TunnelClient {
public:
    void admit(int pid) { m_pid.store(pid); }
    std::optional<int> pid() const {
        const int pid = m_pid.load();
        return pid < 0 ? std::nullopt : std::optional<int>(pid);
    }

private:
    std::atomic<int> m_pid{-1};
};

// One running tunnel of one destination. Dropping it without abort() leaves the tunnel running.
struct TunnelHandle {
    std::shared_ptr<TaskHandle> task;
    std::uint16_t local_port = 0;
    std::shared_ptr<TunnelClient> client = std::make_shared<TunnelClient>();

    void abort() const {
        if (task) task->abort();
    }
    // The tunnel serves this process's connections only.
    void admit(int pid) const { client->admit(pid); }
};

// Aborts every tunnel of the list and empties it.
inline void abort_tunnels(std::vector<TunnelHandle>& tunnels) {
    for (const auto& tunnel : tunnels) tunnel.abort();
    tunnels.clear();
}

}  // namespace orvanto::proxy_tunnel
