#include "platform/kill_on_close.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace orvanto::platform {

namespace {

struct Job {
    const std::function<void()>* task = nullptr;
    bool done = false;
};

// Never destroyed: the thread may still wait on it while static objects are torn down at exit.
struct Spawner {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;
    std::deque<Job*> queue;
};

void serve(Spawner* spawner) {
    std::unique_lock lock(spawner->mutex);
    for (;;) {
        spawner->wake.wait(lock, [&] { return !spawner->queue.empty(); });
        Job* job = spawner->queue.front();
        spawner->queue.pop_front();
        lock.unlock();
        (*job->task)();
        lock.lock();
        job->done = true;
        spawner->finished.notify_all();
    }
}

Spawner* start_spawner() {
    auto* spawner = new Spawner;
    // Signals meant for the application go to its other threads; children reset their mask.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        std::thread(serve, spawner).detach();
    } catch (const std::system_error&) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        delete spawner;
        return nullptr;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return spawner;
}

}  // namespace

bool run_on_spawner_thread(const std::function<void()>& task) {
    static Spawner* const spawner = start_spawner();
    if (spawner == nullptr) return false;
    Job job{&task};
    std::unique_lock lock(spawner->mutex);
    spawner->queue.push_back(&job);
    spawner->wake.notify_one();
    spawner->finished.wait(lock, [&] { return job.done; });
    return true;
}

bool arm_kill_on_close(int application_pid) noexcept {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The application may have ended between fork and prctl; then no signal will ever come.
    return ::getppid() == application_pid;
}

}  // namespace orvanto::platform
