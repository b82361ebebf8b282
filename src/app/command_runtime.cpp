#include "app/command_runtime.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "common/growing_pool.h"

namespace orvanto::app {

struct CommandRuntime::Pools {
    explicit Pools(std::size_t workers) : worker_pool(workers) {}

    asio::thread_pool worker_pool;
    GrowingPool blocking_pool;
    std::mutex stop_mutex;
    bool stopped = false;
};

CommandRuntime::CommandRuntime(CommandContext& context) : CommandRuntime(context, Sizes{}) {}

CommandRuntime::CommandRuntime(CommandContext& context, Sizes sizes) : m_context(context) {
    std::size_t workers = sizes.workers;
    if (workers == 0) workers = std::max<std::size_t>(4, std::thread::hardware_concurrency());
    m_pools = std::make_unique<Pools>(workers);
}

CommandRuntime::~CommandRuntime() { stop(); }

void CommandRuntime::post_task(std::function<void()> task) { asio::post(m_pools->worker_pool, std::move(task)); }

void CommandRuntime::post_blocking(std::function<void()> job) { m_pools->blocking_pool.post(std::move(job)); }

void CommandRuntime::stop() {
    std::lock_guard<std::mutex> guard(m_pools->stop_mutex);
    if (m_pools->stopped) return;
    m_pools->stopped = true;
    // Blocking jobs first: stop waits for the proxy tests under way, which answer from their own
    // threads; one dropped unrun answers its cancellation as it goes.
    m_pools->blocking_pool.stop();
    m_pools->worker_pool.stop();
    m_pools->worker_pool.join();
}

}  // namespace orvanto::app
