// Preloaded into the application by the desktop test of a start during Quit, which needs the stop
// to last until a later start has tried its hand-over.
// - ORVANTO_STOP_GATE: each kill that stops a stream notes its pid in this file, then waits until
//   the file <ORVANTO_STOP_GATE>.open exists (at most two minutes).
// - ORVANTO_LOCK_LOG: each try of a lock without waiting notes 0 (taken) or the errno here.
#include <dlfcn.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

void note(const char* path, int value) {
    if (std::FILE* log = std::fopen(path, "a")) {
        std::fprintf(log, "%d\n", value);
        std::fclose(log);
    }
}

}  // namespace

extern "C" int kill(pid_t pid, int signal_number) {
    using Kill = int (*)(pid_t, int);
    static const auto real = reinterpret_cast<Kill>(dlsym(RTLD_NEXT, "kill"));
    const char* gate = std::getenv("ORVANTO_STOP_GATE");
    if (gate && pid > 0 && signal_number == SIGKILL) {
        note(gate, static_cast<int>(pid));
        const std::string open = std::string(gate) + ".open";
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        struct stat status {};
        while (::stat(open.c_str(), &status) != 0 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return real(pid, signal_number);
}

extern "C" int flock(int fd, int operation) {
    using Flock = int (*)(int, int);
    static const auto real = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
    const int result = real(fd, operation);
    const int error = errno;
    if (const char* log = std::getenv("ORVANTO_LOCK_LOG"); log && (operation & LOCK_NB))
        note(log, result == 0 ? 0 : error);
    errno = error;
    return result;
}
