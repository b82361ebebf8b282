#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "app/command_context.h"

namespace orvanto::app {

// The two pools commands run on: workers for every command task, and a separate blocking pool
// for jobs that block a thread for long (the proxy test), so that they never hold a worker. The
// blocking pool grows with its jobs: no proxy test waits for another to finish.
class CommandRuntime {
public:
    struct Sizes {
        std::size_t workers = 0;  // 0: one per hardware thread, at least 4
    };

    explicit CommandRuntime(CommandContext& context);
    CommandRuntime(CommandContext& context, Sizes sizes);
    CommandRuntime(const CommandRuntime&) = delete;
    CommandRuntime& operator=(const CommandRuntime&) = delete;
    // Calls stop().
    ~CommandRuntime();

    CommandContext& context() { return m_context; }

    void post_task(std::function<void()> task);
    void post_blocking(std::function<void()> job);
    // Runs the task on a worker every interval, the next wait starting once it has returned,
    // until stop().
    void post_every(std::chrono::milliseconds interval, std::function<void()> task);

    // The page's polls (list_sessions, get_session) mark the time they came, so that the back end
    // knows whether anyone polls.
    void note_page_poll();
    bool page_polled_within(std::chrono::milliseconds span) const;

    // Lets running tasks finish, drops queued ones (their invocations are answered as cancelled)
    // and joins every thread. Safe to call more than once; nothing runs afterwards.
    void stop();

private:
    struct Pools;
    CommandContext& m_context;
    std::unique_ptr<Pools> m_pools;
};

}  // namespace orvanto::app
