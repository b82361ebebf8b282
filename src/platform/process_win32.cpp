#include "platform/process.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/app_paths.h"
#include "platform/handle_win32.h"
#include "platform/kill_on_close_win32.h"
#include "platform/os_error.h"

namespace orvanto::platform {

namespace {

using win32::UniqueHandle;

Error last_error() { return make_error(win32::last_error_text()); }

// Deleted once process creation has read it.
struct AttributeListTraits {
    using Value = LPPROC_THREAD_ATTRIBUTE_LIST;
    static Value invalid() noexcept { return nullptr; }
    static void close(Value list) noexcept { ::DeleteProcThreadAttributeList(list); }
};

bool is_file(const std::filesystem::path& path) {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<std::filesystem::path> system_folder(UINT (*query)(LPWSTR, UINT)) {
    wchar_t buffer[MAX_PATH + 1];
    UINT length = query(buffer, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) return std::nullopt;
    return win32::path_from_wide({buffer, length});
}

UINT windows_folder(LPWSTR buffer, UINT size) { return ::GetWindowsDirectoryW(buffer, size); }
UINT system32_folder(LPWSTR buffer, UINT size) { return ::GetSystemDirectoryW(buffer, size); }

// The folders process creation searches for a bare name, less the working folder: a program is
// never taken from wherever the application happens to have been started.
Result<std::filesystem::path> locate_program(const std::filesystem::path& program) {
    const std::wstring& name = program.native();
    if (name.find_first_of(L"/\\:") != std::wstring::npos) return program;
    if (name.empty()) return make_error("program not found");
    std::filesystem::path file_name = program;
    if (!file_name.has_extension()) file_name += L".exe";

    std::vector<std::filesystem::path> folders;
    if (auto own = executable_directory()) folders.push_back(*own);
    if (auto folder = system_folder(system32_folder)) folders.push_back(*folder);
    if (auto folder = system_folder(windows_folder)) folders.push_back(*folder);
    DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (size > 0) {
        std::wstring search(size, L'\0');
        search.resize(::GetEnvironmentVariableW(L"PATH", search.data(), size));
        std::wstring_view rest = search;
        while (true) {
            auto separator = rest.find(L';');
            std::wstring_view folder = rest.substr(0, separator);
            if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"')
                folder = folder.substr(1, folder.size() - 2);
            if (!folder.empty()) folders.emplace_back(std::wstring(folder));
            if (separator == std::wstring_view::npos) break;
            rest.remove_prefix(separator + 1);
        }
    }
    for (const auto& folder : folders) {
        auto candidate = folder / file_name;
        if (is_file(candidate)) return candidate;
    }
    return make_error("program not found");
}

// One argument as the C runtime's command-line parser reads it back: backslashes are literal
// except before a quote, where 2n of them stand for n and 2n+1 for n and a literal quote.
void append_quoted(std::wstring& line, std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    // The closing quote must not be escaped by trailing backslashes.
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// What CreateProcessW takes, in UTF-16 units with the terminating null.
constexpr std::size_t MAX_COMMAND_LINE = 32767;

std::wstring build_command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
    // The program name is read up to the next quote, with no backslash rules, and a file name
    // holds no quote: quoting it whole is always right.
    std::wstring line = L"\"" + program.native() + L"\"";
    for (const auto& argument : args) {
        line += L' ';
        append_quoted(line, win32::to_wide(argument));
    }
    return line;
}

}  // namespace

const std::string_view EXECUTABLE_SUFFIX = ".exe";

int current_process_id() { return static_cast<int>(::GetCurrentProcessId()); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_handles(std::move(other.m_handles)),
      m_exit_code(std::exchange(other.m_exit_code, std::nullopt)), m_stdout(std::move(other.m_stdout)),
      m_stderr(std::move(other.m_stderr)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        discard();
        m_pid = std::exchange(other.m_pid, -1);
        m_handles = std::move(other.m_handles);
        m_exit_code = std::exchange(other.m_exit_code, std::nullopt);
        m_stdout = std::move(other.m_stdout);
        m_stderr = std::move(other.m_stderr);
    }
    return *this;
}

ChildProcess::~ChildProcess() { discard(); }

void ChildProcess::discard() noexcept {
    if (m_handles.process.valid() && !m_exit_code) (void)terminate_and_wait();
    m_handles = ChildHandles{};
    m_pid = -1;
    m_exit_code.reset();
}

namespace {

Result<std::optional<int>> wait_for(HANDLE process, DWORD milliseconds) {
    DWORD state = ::WaitForSingleObject(process, milliseconds);
    if (state == WAIT_TIMEOUT) return std::optional<int>();
    if (state != WAIT_OBJECT_0) return last_error();
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code)) return last_error();
    // Exit codes are unsigned on Windows; an NTSTATUS such as 0xC0000005 reads as a negative int.
    return std::optional<int>(static_cast<int>(code));
}

}  // namespace

Result<std::optional<int>> ChildProcess::try_wait() {
    if (m_exit_code) return std::optional<int>(*m_exit_code);
    if (!m_handles.process.valid()) return make_error(win32::error_text(ERROR_INVALID_HANDLE));
    auto state = wait_for(m_handles.process.get(), 0);
    if (state && state->has_value()) m_exit_code = **state;
    return state;
}

Result<int> ChildProcess::wait() {
    if (m_exit_code) return *m_exit_code;
    if (!m_handles.process.valid()) return make_error(win32::error_text(ERROR_INVALID_HANDLE));
    m_exit_code = ORVANTO_TRY(wait_for(m_handles.process.get(), INFINITE)).value_or(1);
    return *m_exit_code;
}

Result<int> ChildProcess::terminate_and_wait() {
    if (m_exit_code) return *m_exit_code;
    if (!m_handles.process.valid()) return make_error(win32::error_text(ERROR_INVALID_HANDLE));
    // A process that has already ended refuses with access denied; the wait then reads its code.
    (void)::TerminateProcess(m_handles.process.get(), 1);
    return wait();
}

Result<Pipe> create_pipe() {
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) return last_error();
    int read_fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY | _O_BINARY);
    if (read_fd < 0) {
        ::CloseHandle(read_end);
        ::CloseHandle(write_end);
        return make_error(win32::error_text(ERROR_TOO_MANY_OPEN_FILES));
    }
    int write_fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_WRONLY | _O_BINARY);
    if (write_fd < 0) {
        ::_close(read_fd);
        ::CloseHandle(write_end);
        return make_error(win32::error_text(ERROR_TOO_MANY_OPEN_FILES));
    }
    return Pipe{UniqueFd(read_fd), UniqueFd(write_fd)};
}

Result<std::size_t> read_some(const UniqueFd& fd, char* buffer, std::size_t size) {
    auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd.get()));
    DWORD count = 0;
    DWORD wanted = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    if (::ReadFile(handle, buffer, wanted, &count, nullptr)) return static_cast<std::size_t>(count);
    // The writing side closed: the end of the stream.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
    return last_error();
}

Result<std::optional<std::size_t>> read_some_within(const UniqueFd& fd, char* buffer, std::size_t size,
                                                    std::chrono::milliseconds limit) {
    // NB: an anonymous pipe has no overlapped reads, so the wait looks at it now and then; a short
    // pause between looks keeps a progress block's delay well under its half-second spacing.
    auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd.get()));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) {
            if (::GetLastError() == ERROR_BROKEN_PIPE) return std::optional<std::size_t>(0);
            return last_error();
        }
        if (available > 0) {
            return std::optional<std::size_t>(
                ORVANTO_TRY(read_some(fd, buffer, std::min<std::size_t>(size, available))));
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::optional<std::size_t>();
        ::Sleep(static_cast<DWORD>(std::min<long long>(left.count(), 50)));
    }
}

Result<void> write_all(const UniqueFd& fd, std::string_view bytes) {
    auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd.get()));
    while (!bytes.empty()) {
        DWORD count = 0;
        DWORD wanted = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
        if (!::WriteFile(handle, bytes.data(), wanted, &count, nullptr)) return last_error();
        bytes.remove_prefix(count);
    }
    return success();
}

Result<ChildProcess> spawn_process(const ProcessSpec& spec) {
    const auto path = ORVANTO_TRY(locate_program(spec.program));
    std::wstring command_line = build_command_line(spec.program, spec.args);
    // Longer lines are not refused by every system: some cut them, mid-argument.
    if (command_line.size() + 1 > MAX_COMMAND_LINE)
        return make_error("command line of " + std::to_string(command_line.size() + 1) +
                          " characters is beyond Windows' limit of " + std::to_string(MAX_COMMAND_LINE));

    // Only the child's three ends are handed down, and only they, by an explicit list. They are
    // inheritable just while the child is created, under one lock, so that a child created on
    // another thread at the same moment cannot pick them up.
    static std::mutex creation;
    std::lock_guard lock(creation);
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle null_input = win32::handle_from_invalid(::CreateFileW(
        L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!null_input.valid()) return last_error();
    HANDLE output_read = nullptr, output_write = nullptr, errors_read = nullptr, errors_write = nullptr;
    if (!::CreatePipe(&output_read, &output_write, nullptr, 0)) return last_error();
    UniqueHandle output_reader(output_read), output_writer(output_write);
    if (!::CreatePipe(&errors_read, &errors_write, nullptr, 0)) return last_error();
    UniqueHandle errors_reader(errors_read), errors_writer(errors_write);

    HANDLE inherited[3] = {null_input.get(), output_writer.get(), errors_writer.get()};
    for (HANDLE handle : {output_writer.get(), errors_writer.get()}) {
        if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return last_error();
    }
    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_memory(list_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) return last_error();
    UniqueResource<AttributeListTraits> list_guard(attributes);
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                     nullptr, nullptr))
        return last_error();

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_input.get();
    startup.StartupInfo.hStdOutput = output_writer.get();
    startup.StartupInfo.hStdError = errors_writer.get();
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION created{};
    // A child inherits the process's error mode (not a thread's). Without these flags a crash
    // opens the error-reporting dialog, and the child lives on until someone dismisses it, so
    // its end (and the restart) waits for a user who may be away for days; a missing disk or
    // file would ask in a message box too. The application keeps its own mode otherwise.
    const UINT own_error_mode = ::GetErrorMode();
    ::SetErrorMode(own_error_mode | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    // Suspended until it is in the job: there is no moment at which it could outlive the
    // application unnoticed.
    BOOL ok = ::CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                               CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                               &startup.StartupInfo, &created);
    DWORD creation_error = ::GetLastError();
    ::SetErrorMode(own_error_mode);
    for (HANDLE handle : {output_writer.get(), errors_writer.get()})
        ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    if (!ok) return make_error(win32::error_text(creation_error, path.native()));

    ChildProcess child;
    child.m_pid = static_cast<int>(created.dwProcessId);
    child.m_handles.process.reset(created.hProcess);
    child.m_handles.thread.reset(created.hThread);
    win32::assign_to_kill_on_close_job(created.hProcess);
    if (::ResumeThread(created.hThread) == static_cast<DWORD>(-1)) return last_error();

    int output_fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(output_reader.get()), _O_RDONLY | _O_BINARY);
    if (output_fd < 0) return make_error(win32::error_text(ERROR_TOO_MANY_OPEN_FILES));
    output_reader.release();
    child.m_stdout = UniqueFd(output_fd);
    int errors_fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(errors_reader.get()), _O_RDONLY | _O_BINARY);
    if (errors_fd < 0) return make_error(win32::error_text(ERROR_TOO_MANY_OPEN_FILES));
    errors_reader.release();
    child.m_stderr = UniqueFd(errors_fd);
    return child;
}

Result<CapturedRun> run_to_completion(const ProcessSpec& spec) {
    auto child = ORVANTO_TRY(spawn_process(spec));
    CapturedRun run;
    UniqueFd output = child.take_stdout();
    UniqueFd errors = child.take_stderr();
    // Anonymous pipes cannot be waited on together, so standard error drains on a thread of its
    // own; a reader of only one stream would hang once the other's pipe is full.
    auto drain = [](const UniqueFd& fd, std::string& text) {
        char buffer[8192];
        for (;;) {
            auto count = read_some(fd, buffer, sizeof buffer);
            if (!count || *count == 0) return;
            text.append(buffer, *count);
        }
    };
    std::thread errors_reader(drain, std::cref(errors), std::ref(run.standard_error));
    drain(output, run.standard_output);
    errors_reader.join();
    run.exit_code = ORVANTO_TRY(child.wait());
    return run;
}

}  // namespace orvanto::platform
