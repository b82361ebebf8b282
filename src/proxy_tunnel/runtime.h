#pragma once

#include <asio/io_context.hpp>

namespace orvanto::proxy_tunnel {

using TaskExecutor = asio::io_context::executor_type;

// The tunnels' own multi-threaded runtime, built on first use and never shut down: a few worker
// threads, each running an event loop of its own. A task stays on the worker it was given, so
// its halves never run on two threads at once and a relay never hops between threads.
class ProxyRuntime {
public:
    virtual ~ProxyRuntime() = default;
    // The executor for a new task; tasks are spread over the workers in turn.
    virtual TaskExecutor next_executor() = 0;
};

ProxyRuntime& proxy_runtime();

inline TaskExecutor new_task_executor() { return proxy_runtime().next_executor(); }

// True on a worker thread of proxy_runtime; blocking waits are forbidden there.
bool on_runtime_thread();

}  // namespace orvanto::proxy_tunnel
