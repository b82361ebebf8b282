#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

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

// Runs a job that blocks its thread (a name lookup) at once on a thread of the runtime's blocking
// pool, which grows so that no such job waits for another. False when no thread could be had.
bool run_blocking(std::function<void()> job);

struct LookupResult {
    std::error_code error;
    std::vector<asio::ip::tcp::endpoint> endpoints;  // in the order the system gave them
};
// A blocking lookup of a host name; the default asks the system's resolver.
using NameLookup = std::function<LookupResult(const std::string& host, std::uint16_t port)>;
// Puts a lookup in place for every later dial and gives back the one it replaces (a test's seam).
NameLookup replace_name_lookup(NameLookup lookup);
NameLookup current_name_lookup();

}  // namespace orvanto::proxy_tunnel
