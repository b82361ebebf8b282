#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace orvanto::proxy_tunnel {

// An abortable task running on the tunnel runtime.
class TaskHandle {
public:
    virtual ~TaskHandle() = default;
    // Stops the task at once; safe to call more than once and from any thread.
    virtual void abort() = 0;
};

// One running tunnel of one destination. Dropping it without abort() leaves the tunnel running.
struct TunnelHandle {
    std::shared_ptr<TaskHandle> task;
    std::uint16_t local_port = 0;

    void abort() const {
        if (task) task->abort();
    }
};

// Aborts every tunnel of the list and empties it.
inline void abort_tunnels(std::vector<TunnelHandle>& tunnels) {
    for (const auto& tunnel : tunnels) tunnel.abort();
    tunnels.clear();
}

}  // namespace orvanto::proxy_tunnel
