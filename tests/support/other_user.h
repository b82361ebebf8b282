#pragma once

// Runs a piece of a test as another account of the machine (POSIX only).

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace orvanto::test {

inline constexpr uid_t OTHER_USER = 65534;  // nobody

// Whether this process may become OTHER_USER: only root may, and only root's tests can show
// what another account meets.
inline bool can_act_as_other_user() { return ::geteuid() == 0; }

// Runs body in a forked child that has become OTHER_USER (user, group and no supplementary
// groups). Answers body's failure text, empty when it passed.
inline std::string as_other_user(const std::function<std::string()>& body) {
    int report[2];
    if (::pipe(report) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(report[0]);
        std::string failure;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(OTHER_USER, OTHER_USER, OTHER_USER) != 0 ||
            ::setresuid(OTHER_USER, OTHER_USER, OTHER_USER) != 0) {
            failure = "cannot become another user";
        } else {
            failure = body();
        }
        (void)!::write(report[1], failure.data(), failure.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string failure;
    char buffer[512];
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) failure.append(buffer, got);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child did not end normally";
    return failure;
}

}  // namespace orvanto::test
