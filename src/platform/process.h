#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/unique_fd.h"

namespace orvanto::platform {

// What to start: a program (a bare name is looked up in the application's folder, then PATH)
// and its arguments, passed as an argument vector, never through a shell.
struct ProcessSpec {
    std::filesystem::path program;
    std::vector<std::string> args;
};

// A running child: standard input from the null device, standard output and error as pipes.
// Move-only; every child is tied to the application's lifetime (see kill_on_close.h).
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();

    int pid() const { return m_pid; }
    UniqueFd take_stdout() { return std::move(m_stdout); }
    UniqueFd take_stderr() { return std::move(m_stderr); }

    // Non-blocking exit check: the exit code once the child has ended, else nothing.
    Result<std::optional<int>> try_wait();
    // Terminates the child (if it still runs) and waits for its end; answers its exit code.
    Result<int> terminate_and_wait();
    // Waits without terminating.
    Result<int> wait();

private:
    friend Result<ChildProcess> spawn_process(const ProcessSpec& spec);
    int m_pid = -1;
    std::optional<int> m_exit_code;
    UniqueFd m_stdout;
    UniqueFd m_stderr;
};

Result<ChildProcess> spawn_process(const ProcessSpec& spec);

}  // namespace orvanto::platform
