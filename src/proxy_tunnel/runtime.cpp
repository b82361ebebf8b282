#include "proxy_tunnel/runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

#include "common/growing_pool.h"

namespace orvanto::proxy_tunnel {
namespace {

thread_local bool t_on_runtime_thread = false;

void run_worker(asio::io_context& loop) {
    t_on_runtime_thread = true;
    for (;;) {
        try {
            loop.run();
            return;
        } catch (...) {
            // A task's stray exception must not take a worker (and the tunnels it serves) with it.
        }
    }
}

class WorkerPool final : public ProxyRuntime {
public:
    explicit WorkerPool(unsigned workers) {
        for (unsigned i = 0; i < workers; ++i) {
            auto loop = std::make_unique<asio::io_context>(1);
            m_guards.emplace_back(loop->get_executor());
            std::thread(run_worker, std::ref(*loop)).detach();
            m_loops.push_back(std::move(loop));
        }
    }

    TaskExecutor next_executor() override {
        return m_loops[m_next.fetch_add(1, std::memory_order_relaxed) % m_loops.size()]->get_executor();
    }

    GrowingPool blocking_pool;

private:
    std::vector<std::unique_ptr<asio::io_context>> m_loops;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> m_guards;
    std::atomic<std::size_t> m_next{0};
};

LookupResult system_lookup(const std::string& host, std::uint16_t port) {
    // Only the synchronous lookup is used, which runs on the calling thread: this context never runs.
    static asio::io_context lookups;
    asio::ip::tcp::resolver resolver(lookups);
    LookupResult out;
    auto results = resolver.resolve(host, std::to_string(port), asio::ip::tcp::resolver::numeric_service, out.error);
    for (const auto& entry : results) out.endpoints.push_back(entry.endpoint());
    return out;
}

// Leaked with the runtime: a lookup may still start while the process exits.
std::mutex& lookup_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
NameLookup& installed_lookup() {
    static auto* lookup = new NameLookup(system_lookup);
    return *lookup;
}

WorkerPool* build_proxy_runtime() {
    try {
        // Leaked on purpose: tasks may still run while the process exits.
        return new WorkerPool(std::max(2u, std::thread::hardware_concurrency()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed to create the proxy tunnel async runtime: %s\n", e.what());
        std::abort();
    }
}

WorkerPool& worker_pool() {
    static std::once_flag once;
    static WorkerPool* runtime = nullptr;
    std::call_once(once, [] { runtime = build_proxy_runtime(); });
    return *runtime;
}

}  // namespace

ProxyRuntime& proxy_runtime() { return worker_pool(); }

bool on_runtime_thread() { return t_on_runtime_thread; }

bool run_blocking(std::function<void()> job) { return worker_pool().blocking_pool.post(std::move(job)); }

NameLookup replace_name_lookup(NameLookup lookup) {
    std::lock_guard lock(lookup_mutex());
    std::swap(installed_lookup(), lookup);
    return lookup;
}

NameLookup current_name_lookup() {
    std::lock_guard lock(lookup_mutex());
    return installed_lookup();
}

}  // namespace orvanto::proxy_tunnel
