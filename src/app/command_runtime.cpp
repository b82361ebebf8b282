/*
 * Runs command work on a fixed asio worker pool and a separate growing pool, plus repeating timers
 * on the worker pool. A Pools object holds these pools, the atomic time of the last page poll, and
 * the mutex that orders post_every against stop so that no timer is added after shutdown. Timers
 * live in a list, so references handed to their wait chains stay valid as more timers are added.
 */
#include "app/command_runtime.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "common/growing_pool.h"

namespace orvanto::app {

struct CommandRuntime::Pools {
    explicit Pools(std::size_t workers) : worker_pool(workers) {}

    asio::thread_pool worker_pool;
    GrowingPool blocking_pool;
    std::mutex stop_mutex;
    bool stopped = false;
    std::list<asio::steady_timer> timers;  // under stop_mutex
    // Starts at construction time, so page_polled_within reports a recent poll during the first
    // span after start.
    std::atomic<std::chrono::steady_clock::rep> last_poll{std::chrono::steady_clock::now().time_since_epoch().count()};
};

namespace {

void wait_and_run(asio::steady_timer& timer, std::chrono::milliseconds interval,
                  std::shared_ptr<std::function<void()>> task) {
    timer.expires_after(interval);
    // Captures the timer by reference, so the timer must outlive the chain; stop ensures this by
    // clearing timers only after the workers have joined.
    timer.async_wait([&timer, interval, task](const std::error_code& error) {
        // A cancelled wait reports an error, which ends the chain without running the task again.
        if (error) return;
        (*task)();
        wait_and_run(timer, interval, task);
    });
}

}  // namespace

CommandRuntime::CommandRuntime(CommandContext& context) : CommandRuntime(context, Sizes{}) {}

CommandRuntime::CommandRuntime(CommandContext& context, Sizes sizes) : m_context(context) {
    std::size_t workers = sizes.workers;
    // hardware_concurrency may return 0, giving 4; a two-core machine also gets 4, and sixteen
    // hardware threads give 16.
    if (workers == 0) workers = std::max<std::size_t>(4, std::thread::hardware_concurrency());
    m_pools = std::make_unique<Pools>(workers);
}

CommandRuntime::~CommandRuntime() { stop(); }

void CommandRuntime::post_task(std::function<void()> task) { asio::post(m_pools->worker_pool, std::move(task)); }

void CommandRuntime::post_blocking(std::function<void()> job) { m_pools->blocking_pool.post(std::move(job)); }

void CommandRuntime::post_every(std::chrono::milliseconds interval, std::function<void()> task) {
    std::lock_guard<std::mutex> guard(m_pools->stop_mutex);
    if (m_pools->stopped) return;
    auto& timer = m_pools->timers.emplace_back(m_pools->worker_pool.get_executor());
    wait_and_run(timer, interval, std::make_shared<std::function<void()>>(std::move(task)));
}

void CommandRuntime::note_page_poll() {
    m_pools->last_poll.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

bool CommandRuntime::page_polled_within(std::chrono::milliseconds span) const {
    const std::chrono::steady_clock::time_point last(
        std::chrono::steady_clock::duration(m_pools->last_poll.load(std::memory_order_relaxed)));
    return std::chrono::steady_clock::now() - last < span;
}

void CommandRuntime::stop() {
    std::lock_guard<std::mutex> guard(m_pools->stop_mutex);
    if (m_pools->stopped) return;
    m_pools->stopped = true;
    // Blocking jobs first: stop waits for the proxy tests under way, which answer from their own
    // threads; one dropped unrun answers its cancellation as it goes.
    m_pools->blocking_pool.stop();
    m_pools->worker_pool.stop();
    m_pools->worker_pool.join();
    // Cleared last: with the workers joined, no wait handler can still be using a timer.
    m_pools->timers.clear();
}

}  // namespace orvanto::app
