#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace orvanto {

// A pool for jobs that block their thread for long (a lookup, a proxy test): every job starts at
// once, on an idle thread or on a new one, so that no job ever waits for another. Threads that
// stay idle for `idle_time` end. The only bound is how many threads the system grants; a job
// that gets no thread waits for a busy one, or is dropped when there is none.
class GrowingPool {
public:
    explicit GrowingPool(std::chrono::milliseconds idle_time = std::chrono::seconds(10)) : m_idle_time(idle_time) {}
    GrowingPool(const GrowingPool&) = delete;
    GrowingPool& operator=(const GrowingPool&) = delete;
    ~GrowingPool() { stop(); }

    // False when the job was dropped (the pool is stopped, or no thread could be had).
    bool post(std::function<void()> job) {
        std::vector<std::thread> finished;
        std::function<void()> dropped;
        bool taken = true;
        {
            std::lock_guard lock(m_mutex);
            finished.swap(m_finished);
            if (m_stopping) {
                dropped = std::move(job);
                taken = false;
            } else {
                m_jobs.push_back(std::move(job));
                if (m_jobs.size() <= m_idle) {
                    m_wake.notify_one();
                } else if (!start_thread() && m_threads.empty()) {
                    dropped = std::move(m_jobs.back());
                    m_jobs.pop_back();
                    taken = false;
                }
            }
        }
        for (auto& thread : finished) thread.join();
        return taken;
    }

    // Lets running and queued jobs finish, then joins every thread; later posts are dropped.
    void stop() {
        std::vector<std::thread> finished;
        {
            std::unique_lock lock(m_mutex);
            m_stopping = true;
            m_wake.notify_all();
            m_all_ended.wait(lock, [this] { return m_threads.empty(); });
            finished.swap(m_finished);
        }
        for (auto& thread : finished) thread.join();
    }

    std::size_t thread_count() const {
        std::lock_guard lock(m_mutex);
        return m_threads.size();
    }

private:
    using Threads = std::list<std::thread>;

    // Called with the lock held.
    bool start_thread() {
        auto self = m_threads.emplace(m_threads.end());
        try {
            // The new thread takes the lock before it looks at `self`, so the assignment is seen.
            *self = std::thread([this, self] { run(self); });
            return true;
        } catch (const std::system_error&) {
            m_threads.erase(self);
            return false;
        }
    }

    void run(Threads::iterator self) {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (!m_jobs.empty()) {
                auto job = std::move(m_jobs.front());
                m_jobs.pop_front();
                lock.unlock();
                try {
                    job();
                } catch (...) {
                    // A stray exception must not end the process; the job's owner has lost it.
                }
                job = nullptr;  // its captures go before the lock is taken again
                lock.lock();
                continue;
            }
            if (m_stopping) break;
            ++m_idle;
            bool woken = m_wake.wait_for(lock, m_idle_time, [this] { return !m_jobs.empty() || m_stopping; });
            --m_idle;
            if (!woken) break;
        }
        // A thread cannot join itself: the next post or stop joins it.
        m_finished.push_back(std::move(*self));
        m_threads.erase(self);
        if (m_threads.empty()) m_all_ended.notify_all();
    }

    const std::chrono::milliseconds m_idle_time;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_all_ended;
    std::deque<std::function<void()>> m_jobs;
    Threads m_threads;
    std::vector<std::thread> m_finished;
    std::size_t m_idle = 0;
    bool m_stopping = false;
};

}  // namespace orvanto
