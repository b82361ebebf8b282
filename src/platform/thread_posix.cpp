#include "platform/thread.h"

#include <pthread.h>

#include <cstring>
#include <string>

namespace orvanto::platform {
namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* thread_main(void* argument) {
    auto* start = static_cast<ThreadStart*>(argument);
    // Linux keeps 15 bytes of a thread name; a longer one is refused outright.
    ::pthread_setname_np(::pthread_self(), start->name.substr(0, 15).c_str());
    start->body();
    return nullptr;
}

std::string failure(const char* what, int code) { return std::string(what) + ": " + std::strerror(code); }

}  // namespace

Result<void> run_on_thread_and_wait(std::string_view name, std::size_t stack_size, std::function<void()> body) {
    ThreadStart start{std::string(name), std::move(body)};
    pthread_attr_t attributes;
    if (int code = ::pthread_attr_init(&attributes); code != 0) {
        return make_error(failure("failed to prepare the thread", code));
    }
    int code = ::pthread_attr_setstacksize(&attributes, stack_size);
    pthread_t thread{};
    if (code == 0) {
        code = ::pthread_create(&thread, &attributes, thread_main, &start);
        ::pthread_attr_destroy(&attributes);
        if (code != 0) return make_error(failure("failed to spawn thread", code));
    } else {
        ::pthread_attr_destroy(&attributes);
        return make_error(failure("failed to set the thread's stack size", code));
    }
    if (code = ::pthread_join(thread, nullptr); code != 0) {
        return make_error(failure("failed to wait for the thread", code));
    }
    return success();
}

}  // namespace orvanto::platform
