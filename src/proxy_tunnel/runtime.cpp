#include "proxy_tunnel/runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>

namespace orvanto::proxy_tunnel {
namespace {

thread_local bool t_on_runtime_thread = false;

void run_worker(asio::io_context& context) {
    t_on_runtime_thread = true;
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
            // A task's stray exception must not take a worker (and the tunnels it serves) with it.
        }
    }
}

asio::io_context* build_proxy_runtime() {
    try {
        unsigned threads = std::max(2u, std::thread::hardware_concurrency());
        // Leaked on purpose: tasks may still run while the process exits.
        auto* context = new asio::io_context(static_cast<int>(threads));
        auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(context->get_executor());
        (void)guard;
        for (unsigned i = 0; i < threads; ++i) std::thread(run_worker, std::ref(*context)).detach();
        return context;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed to create the proxy tunnel async runtime: %s\n", e.what());
        std::abort();
    }
}

}  // namespace

asio::io_context& proxy_runtime() {
    static std::once_flag once;
    static asio::io_context* runtime = nullptr;
    std::call_once(once, [] { runtime = build_proxy_runtime(); });
    return *runtime;
}

TaskExecutor new_task_executor() { return asio::make_strand(proxy_runtime()); }

bool on_runtime_thread() { return t_on_runtime_thread; }

}  // namespace orvanto::proxy_tunnel
