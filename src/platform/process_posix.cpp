/*
 * Starts child programs on POSIX and moves bytes through their pipes. spawn_process resolves the
 * program, builds the argument vector and forks. The child rewires its standard streams and execs;
 * on failure it writes its errno into a close-on-exec status pipe and exits 127, so the parent
 * learns the outcome from whether bytes or only the end of that pipe arrive. ChildProcess then
 * owns the pid and the read ends. Its wait methods cache the exit code once reaped, and dropping
 * an unreaped child kills and reaps it. run_to_completion drains both outputs before waiting.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "platform/app_paths.h"
#include "platform/kill_on_close.h"
#include "platform/os_error.h"

// execve passes this process's environment on to the child unchanged.
extern char** environ;

namespace orvanto::platform {

namespace {

Error os_error(int error_number) { return make_error(os_error_text(error_number)); }

bool is_executable_file(const std::filesystem::path& path) {
    // Only a regular file this process may execute qualifies, so a directory named like the
    // program is skipped.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<std::filesystem::path> locate_program(const std::filesystem::path& program) {
    const std::string& name = program.native();
    // A name with a slash, relative or absolute, is used as given, without the executable check
    // the searches below apply.
    if (name.find('/') != std::string::npos) return program;
    if (name.empty()) return make_error("program not found");
    if (auto folder = executable_directory()) {
        auto candidate = *folder / program;
        if (is_executable_file(candidate)) return candidate;
    }
    std::string search;
    if (const char* path = std::getenv("PATH")) {
        search = path;
    } else {
        // Without PATH, the system's default search path is used. confstr's size counts the
        // terminating '\0', which is then dropped.
        search.resize(::confstr(_CS_PATH, nullptr, 0));
        ::confstr(_CS_PATH, search.data(), search.size());
        if (!search.empty() && search.back() == '\0') search.pop_back();
    }
    std::string_view rest = search;
    while (true) {
        auto colon = rest.find(':');
        std::string_view folder = rest.substr(0, colon);
        // An empty entry would mean the working folder; a program is never taken from there.
        if (!folder.empty()) {
            auto candidate = std::filesystem::path(folder) / program;
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return make_error("program not found");
}

// The child's ends must not sit on 0, 1 or 2 (possible when the application runs without
// standard streams), or one dup2 in the child could overwrite another's source.
Result<void> move_above_standard_streams(UniqueFd& fd) {
    if (fd.get() > 2) return success();
    // The duplicate takes the lowest free descriptor from 3 up and keeps close-on-exec; reset
    // closes the low original.
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return os_error(errno);
    fd.reset(moved);
    return success();
}

struct ChildSetup {
    const char* path;
    char* const* argv;
    int stdin_fd;
    int stdout_fd;
    int stderr_fd;
    int status_fd;
    int application_pid;
    bool kill_on_close;
};

[[noreturn]] void report_and_exit(int status_fd, int error_number) {
    while (::write(status_fd, &error_number, sizeof error_number) < 0 && errno == EINTR) {}
    ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls.
[[noreturn]] void run_child(const ChildSetup& setup) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    // Ignored signals and the blocked mask are inherited and survive exec, so every disposition is
    // reset and the mask cleared. Signal numbers that cannot be changed simply fail.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        ::sigaction(signal_number, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // If arming fails, the child exits 127 without writing to the status pipe, so the parent sees
    // a started child that ends with 127.
    if (setup.kill_on_close && !arm_kill_on_close(setup.application_pid)) ::_exit(127);
    // Its own process group: terminal signals meant for the application do not reach ffmpeg.
    ::setpgid(0, 0);

    // dup2 leaves 0, 1 and 2 without close-on-exec, so they survive exec while their close-on-exec
    // sources do not.
    if (::dup2(setup.stdin_fd, 0) < 0 || ::dup2(setup.stdout_fd, 1) < 0 || ::dup2(setup.stderr_fd, 2) < 0) {
        report_and_exit(setup.status_fd, errno);
    }
    // Descriptors some library opened without close-on-exec must not reach the child either.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Where close_range cannot mark descriptors close-on-exec, every descriptor from 3 up is
        // closed outright except the status pipe. It must stay open until exec closes it to signal
        // success.
        int status_fd = setup.status_fd;
        if (status_fd > 3) ::close_range(3, status_fd - 1, 0);
        ::close_range(status_fd + 1, ~0U, 0);
    }
    ::execve(setup.path, setup.argv, environ);
    // This runs only when execve failed; the parent returns this errno as the spawn's error.
    report_and_exit(setup.status_fd, errno);
}

}  // namespace

const std::string_view EXECUTABLE_SUFFIX = "";

int current_process_id() { return static_cast<int>(::getpid()); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_exit_code(std::exchange(other.m_exit_code, std::nullopt)),
      m_stdout(std::move(other.m_stdout)), m_stderr(std::move(other.m_stderr)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child this object held is killed and reaped first, unless it has already been
        // reaped.
        discard();
        m_pid = std::exchange(other.m_pid, -1);
        m_exit_code = std::exchange(other.m_exit_code, std::nullopt);
        m_stdout = std::move(other.m_stdout);
        m_stderr = std::move(other.m_stderr);
    }
    return *this;
}

ChildProcess::~ChildProcess() { discard(); }

void ChildProcess::discard() noexcept {
    // A known exit code means the child was reaped, so only an unreaped one is killed. Errors are
    // dropped because a destructor cannot report them.
    if (m_pid > 0 && !m_exit_code) (void)terminate_and_wait();
    m_pid = -1;
    m_exit_code.reset();
}

namespace {

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Example: a child ended by SIGKILL (9) reports 137; any other status maps to 1.
    if (WIFSIGNALED(status)) return SIGNAL_EXIT_CODE_BASE + WTERMSIG(status);
    return 1;
}

}  // namespace

Result<std::optional<int>> ChildProcess::try_wait() {
    if (m_exit_code) return std::optional<int>(*m_exit_code);
    if (m_pid <= 0) return make_error(os_error_text(ECHILD));
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(m_pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return os_error(errno);
    // WNOHANG answers 0 while the child runs; the exit code stays unset, so a later call asks
    // again.
    if (result == 0) return std::optional<int>();
    m_exit_code = exit_code_of(status);
    return std::optional<int>(*m_exit_code);
}

Result<int> ChildProcess::wait() {
    if (m_exit_code) return *m_exit_code;
    if (m_pid <= 0) return make_error(os_error_text(ECHILD));
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(m_pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return os_error(errno);
    m_exit_code = exit_code_of(status);
    return *m_exit_code;
}

Result<int> ChildProcess::terminate_and_wait() {
    if (m_exit_code) return *m_exit_code;
    if (m_pid <= 0) return make_error(os_error_text(ECHILD));
    // The child is not reaped yet, so its pid cannot have been reused.
    if (::kill(m_pid, SIGKILL) != 0 && errno != ESRCH) return os_error(errno);
    return wait();
}

Result<Pipe> create_pipe() {
    int fds[2];
    // Both ends are close-on-exec, so a spawned child receives a pipe only through the dup2 onto
    // its standard streams.
    if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<std::size_t> read_some(const UniqueFd& fd, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t count = ::read(fd.get(), buffer, size);
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) return os_error(errno);
    }
}

Result<std::optional<std::size_t>> read_some_within(const UniqueFd& fd, char* buffer, std::size_t size,
                                                    std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Rounding up polls 1 ms when 0.4 ms remain. After EINTR the loop polls again with
        // whatever time is left, and a passed deadline gives 0, which returns at once. The clamp
        // keeps the value within int.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{fd.get(), POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (ready == 0) return std::optional<std::size_t>();
        // End of stream also counts as ready; read_some then answers 0, unlike the empty optional
        // that means a timeout.
        return std::optional<std::size_t>(ORVANTO_TRY(read_some(fd, buffer, size)));
    }
}

Result<void> write_all(const UniqueFd& fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t count = ::write(fd.get(), bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return success();
}

Result<ChildProcess> spawn_process(const ProcessSpec& spec) {
    const auto path = ORVANTO_TRY(locate_program(spec.program));

    std::vector<std::string> arguments;
    arguments.reserve(spec.args.size() + 1);
    // argv[0] is the program as the spec names it, not the located path handed to execve.
    arguments.push_back(spec.program.native());
    arguments.insert(arguments.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_input.valid()) return os_error(errno);
    auto output = ORVANTO_TRY(create_pipe());
    auto errors = ORVANTO_TRY(create_pipe());
    auto status = ORVANTO_TRY(create_pipe());
    // Kept above 2 so that the child's dup2 calls onto 0, 1 and 2 cannot overwrite a source that
    // has yet to be copied.
    for (UniqueFd* fd : {&null_input, &output.write_end, &errors.write_end, &status.write_end}) {
        ORVANTO_TRY(move_above_standard_streams(*fd));
    }

    ChildSetup setup{path.c_str(),
                     argv.data(),
                     null_input.get(),
                     output.write_end.get(),
                     errors.write_end.get(),
                     status.write_end.get(),
                     static_cast<int>(::getpid()),
                     true};
    pid_t pid = -1;
    int fork_error = 0;
    auto create = [&] {
        pid = ::fork();
        if (pid == 0) run_child(setup);
        if (pid < 0) fork_error = errno;
    };
    // If run_on_spawner_thread does not run create, the fork happens on this thread and the child
    // skips arm_kill_on_close.
    if (!run_on_spawner_thread(create)) {
        setup.kill_on_close = false;
        create();
    }
    if (pid < 0) return os_error(fork_error);

    // The parent's copies of the write ends must close. Otherwise the status read below would
    // never see the end caused by exec, and the output pipes would not end when the child exits.
    null_input.reset();
    output.write_end.reset();
    errors.write_end.reset();
    status.write_end.reset();

    int exec_error = 0;
    std::size_t received = 0;
    // A full int means exec failed and carries its errno. The end of the stream before that means
    // exec succeeded, and a read error also ends the loop as success.
    while (received < sizeof exec_error) {
        auto count =
            read_some(status.read_end, reinterpret_cast<char*>(&exec_error) + received, sizeof exec_error - received);
        if (!count || *count == 0) break;
        received += *count;
    }

    ChildProcess child;
    child.m_pid = pid;
    if (received == sizeof exec_error) {
        (void)child.wait();
        return os_error(exec_error);
    }
    child.m_stdout = std::move(output.read_end);
    child.m_stderr = std::move(errors.read_end);
    return child;
}

Result<CapturedRun> run_to_completion(const ProcessSpec& spec) {
    auto child = ORVANTO_TRY(spawn_process(spec));
    CapturedRun run;
    UniqueFd output = child.take_stdout();
    UniqueFd errors = child.take_stderr();
    char buffer[8192];
    // Reading both pipes as data arrives keeps a child blocked on one full pipe from stalling
    // while this side waits on the other. A reset descriptor is -1, which poll ignores, and a read
    // error ends that stream like end of file.
    while (output.valid() || errors.valid()) {
        pollfd watched[2] = {{output.get(), POLLIN, 0}, {errors.get(), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        for (int index = 0; index < 2; ++index) {
            if (watched[index].revents == 0) continue;
            UniqueFd& fd = index == 0 ? output : errors;
            std::string& text = index == 0 ? run.standard_output : run.standard_error;
            auto count = read_some(fd, buffer, sizeof buffer);
            if (!count || *count == 0) {
                fd.reset();
            } else {
                text.append(buffer, *count);
            }
        }
    }
    run.exit_code = ORVANTO_TRY(child.wait());
    return run;
}

}  // namespace orvanto::platform
