#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.h"
#include "platform/unique_fd.h"
// ChildHandles: platform/child_handles_posix.h or platform/child_handles_win32.h, chosen in CMake.
#include ORVANTO_CHILD_HANDLES_H

namespace orvanto::platform {

// A child killed by signal n reports the exit code SIGNAL_EXIT_CODE_BASE + n (never 0).
inline constexpr int SIGNAL_EXIT_CODE_BASE = 128;

// What the system appends to a program's name to form its file name ("" or ".exe").
extern const std::string_view EXECUTABLE_SUFFIX;

// What to start: a program (a bare name is looked up in the application's folder, then PATH)
// and its arguments, passed as an argument vector, never through a shell.
struct ProcessSpec {
    std::filesystem::path program;
    std::vector<std::string> args;
};

// A running child: standard input from the null device, standard output and error as pipes.
// Move-only; every child is tied to the application's lifetime (see kill_on_close.h).
// Dropping a child that has not been waited for terminates and reaps it, so no child outlives
// its owner unwatched.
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
    void discard() noexcept;

    int m_pid = -1;
    // What names the child besides its id, where the system has more; empty (and unread) on POSIX.
    [[maybe_unused]] ChildHandles m_handles;
    std::optional<int> m_exit_code;
    UniqueFd m_stdout;
    UniqueFd m_stderr;
};

// Errors: "program not found" for a bare name found nowhere, else os_error_text of the failure.
Result<ChildProcess> spawn_process(const ProcessSpec& spec);

// This process's id, in the numbering ChildProcess::pid uses.
int current_process_id();

struct CapturedRun {
    int exit_code = 0;
    std::string standard_output;
    std::string standard_error;
};

// Runs the program to its end, capturing both outputs whole. No time limit.
Result<CapturedRun> run_to_completion(const ProcessSpec& spec);

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

// Both ends close-on-exec.
Result<Pipe> create_pipe();
// Up to size bytes; 0 at the end of the stream.
Result<std::size_t> read_some(const UniqueFd& fd, char* buffer, std::size_t size);
// As read_some, waiting at most `limit` for the first byte: nothing when none came in that time.
Result<std::optional<std::size_t>> read_some_within(const UniqueFd& fd, char* buffer, std::size_t size,
                                                    std::chrono::milliseconds limit);
Result<void> write_all(const UniqueFd& fd, std::string_view bytes);

}  // namespace orvanto::platform
