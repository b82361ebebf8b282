#pragma once

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace orvanto::proxy_tunnel {

using TaskExecutor = asio::strand<asio::io_context::executor_type>;

// The tunnels' own multi-threaded runtime, built on first use and never shut down.
asio::io_context& proxy_runtime();

// Every task gets its own strand, so the halves of one task never run on two threads at once.
TaskExecutor new_task_executor();

// True on a worker thread of proxy_runtime; blocking waits are forbidden there.
bool on_runtime_thread();

}  // namespace orvanto::proxy_tunnel
