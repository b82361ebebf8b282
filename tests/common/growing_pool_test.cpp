#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/growing_pool.h"

namespace orvanto {
namespace {

using namespace std::chrono_literals;

// Jobs that each wait until all of them run: they finish only when none waits for another.
TEST(GrowingPool, EveryJobRunsAtOnceAndIdleThreadsEnd) {
    GrowingPool pool(50ms);
    constexpr int jobs = 40;
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int finished = 0;
    for (int i = 0; i < jobs; ++i) {
        ASSERT_TRUE(pool.post([&] {
            std::unique_lock lock(mutex);
            ++running;
            changed.notify_all();
            bool all = changed.wait_for(lock, 10s, [&] { return running == jobs; });
            finished += all;
            changed.notify_all();
        }));
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return finished == jobs; })) << running << " ran at once";
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pool.thread_count() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.thread_count(), 0u) << "idle threads end";

    // A job after the idle threads ended gets a new one.
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.post([&] { ran = true; }));
    pool.stop();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(pool.post([] {})) << "a stopped pool takes no job";
}

}  // namespace
}  // namespace orvanto
