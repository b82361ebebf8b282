#include "platform/process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/handle_win32.h"
#include "platform/os_error.h"

namespace orvanto::platform {
namespace {

const std::filesystem::path helper = ORVANTO_PROCESS_HELPER;

std::string run_output(std::vector<std::string> args) {
    auto run = run_to_completion({helper, std::move(args)});
    EXPECT_TRUE(run.ok()) << (run.ok() ? "" : run.error());
    return run.ok() ? run->standard_output : std::string();
}

bool process_ended_within(DWORD pid, std::chrono::milliseconds limit) {
    win32::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (!process.valid()) return true;  // gone already
    return ::WaitForSingleObject(process.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

TEST(Win32Process, EveryArgumentReachesTheChildExactly) {
    // Each line of the table is one argument as the child's C runtime must read it back.
    const std::vector<std::string> cases = {
        "plain",
        "two words",
        "",
        "\"quoted\"",
        "inner\"quote",
        "back\\slash",
        "trailing\\",
        "trailing two\\\\",
        "\\\\server\\share\\",
        "before quote\\\"",
        "two before quote\\\\\"",
        "\\\"",
        "\t tab and spaces \t",
        "new\nline",
        "%PATH% ^& | < > !x!",
        "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xA5",
        "-i",
        "*",
        " ",
        "\"\"",
    };
    std::vector<std::string> args = {"echo"};
    args.insert(args.end(), cases.begin(), cases.end());
    std::string expected;
    for (const auto& argument : cases) expected += "[" + argument + "]\n";
    EXPECT_EQ(run_output(args), expected);
}

TEST(Win32Process, ExitCodesAndTermination) {
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {{{"exit", "0"}, 0}, {{"exit", "3"}, 3}, {{"exit", "255"}, 255}, {{"exit", "70000"}, 70000}};
    for (const auto& c : cases) {
        auto run = run_to_completion({helper, c.args});
        ASSERT_TRUE(run.ok()) << run.error();
        EXPECT_EQ(run->exit_code, c.code) << c.args[1];
    }

    auto child = spawn_process({helper, {"sleep"}});
    ASSERT_TRUE(child.ok()) << child.error();
    auto running = child->try_wait();
    ASSERT_TRUE(running.ok()) << running.error();
    EXPECT_FALSE(running->has_value());
    auto code = child->terminate_and_wait();
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(*code, 1);  // TerminateProcess with exit code 1
    auto ended = child->try_wait();
    ASSERT_TRUE(ended.ok());
    EXPECT_EQ(ended->value_or(-1), 1);
    EXPECT_TRUE(child->terminate_and_wait().ok());
}

TEST(Win32Process, StandardStreams) {
    EXPECT_EQ(run_output({"stdin"}), "char eof:0\n");  // the null device
    auto run = run_to_completion({helper, {"both"}});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->exit_code, 5);
    EXPECT_EQ(run->standard_output.size(), (1u << 20) + 4);
    EXPECT_EQ(run->standard_error, std::string(1 << 20, 'e'));
}

TEST(Win32Process, NoConsoleWindowAndNoOtherHandleInherited) {
    EXPECT_EQ(run_output({"console"}), "no console window\n");

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    win32::UniqueHandle event(::CreateEventW(&inheritable, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event.valid());
    auto value = std::to_string(reinterpret_cast<std::uintptr_t>(event.get()));
    EXPECT_EQ(run_output({"handle", value}), "absent\n");
}

TEST(Win32Process, ProgramLookupAndErrors) {
    // Beside the test: the application's own folder comes first; ".exe" is added.
    auto beside = run_to_completion({helper.stem(), {"exit", "7"}});
    ASSERT_TRUE(beside.ok()) << beside.error();
    EXPECT_EQ(beside->exit_code, 7);
    // The system folder.
    auto system = run_to_completion({"cmd", {"/c", "exit 4"}});
    ASSERT_TRUE(system.ok()) << system.error();
    EXPECT_EQ(system->exit_code, 4);

    auto missing = spawn_process({"orvanto-no-such-program", {}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "program not found");

    auto folder = std::filesystem::temp_directory_path() / "orvanto-process-win32-test";
    std::filesystem::create_directories(folder);
    auto not_a_program = folder / "plain.exe";
    {
        std::FILE* file = _wfopen(not_a_program.c_str(), L"wb");
        std::fputs("not a program", file);
        std::fclose(file);
    }
    struct Case {
        std::filesystem::path program;
        DWORD code;
    };
    const Case cases[] = {{folder / "absent.exe", ERROR_FILE_NOT_FOUND}, {not_a_program, ERROR_BAD_EXE_FORMAT}};
    for (const auto& c : cases) {
        auto child = spawn_process({c.program, {}});
        ASSERT_FALSE(child.ok()) << c.program;
        EXPECT_EQ(child.error(), win32::error_text(c.code, c.program.native())) << c.program;
        EXPECT_TRUE(child.error().ends_with(" (os error " + std::to_string(c.code) + ")")) << child.error();
        // The system's text for a bad program names it by an insert, which must read its path.
        EXPECT_EQ(child.error().find('%'), std::string::npos) << child.error();
    }
    auto bad_format = spawn_process({not_a_program, {}});
    ASSERT_FALSE(bad_format.ok());
    EXPECT_NE(bad_format.error().find(win32::to_utf8(not_a_program.native())), std::string::npos) << bad_format.error();
    std::filesystem::remove_all(folder);
}

TEST(Win32Process, ACommandLineBeyondTheSystemsLimitIsRefusedBeforeCreation) {
    // The line: the quoted program, " echo", " " and the one argument, then the terminating null.
    const std::size_t around = helper.native().size() + 2 + std::string(" echo ").size() + 1;
    const std::size_t fits = 32767 - around;
    auto at_limit = run_to_completion({helper, {"echo", std::string(fits, 'x')}});
    ASSERT_TRUE(at_limit.ok()) << at_limit.error();
    EXPECT_EQ(at_limit->standard_output, "[" + std::string(fits, 'x') + "]\n");

    auto beyond = spawn_process({helper, {"echo", std::string(fits + 1, 'x')}});
    ASSERT_FALSE(beyond.ok());
    EXPECT_EQ(beyond.error(), "command line of 32768 characters is beyond Windows' limit of 32767");
}

bool under_wine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(Win32Process, ChildrenInheritAnErrorModeThatOpensNoDialogs) {
    if (under_wine()) GTEST_SKIP() << "wine starts every process with the default error mode, whatever its parent's";
    const UINT no_dialogs = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX;
    const UINT own_mode = ::GetErrorMode();
    const unsigned long inherited = std::stoul(run_output({"error-mode"}));
    EXPECT_EQ(inherited & no_dialogs, no_dialogs) << inherited;
    EXPECT_EQ(::GetErrorMode(), own_mode) << "the application's own error mode changed";
}

TEST(Win32Process, ACrashingChildIsSeenEndedWithItsExceptionCode) {
    auto crash = spawn_process({helper, {"crash"}});
    ASSERT_TRUE(crash.ok()) << crash.error();
    // Nobody reads them: a full pipe must not be what holds the child (wine's debugger writes a
    // backtrace there).
    crash->take_stdout();
    crash->take_stderr();
    // A child held by a crash dialog would never end; the limit turns that into a failure.
    const auto limit = std::chrono::seconds(60);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<int> code;
    while (!code && std::chrono::steady_clock::now() < deadline) {
        auto ended = crash->try_wait();
        ASSERT_TRUE(ended.ok()) << ended.error();
        code = *ended;
        if (!code) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(code.has_value()) << "the crashing child still ran after " << limit.count()
                                  << " s: something holds it, such as a crash dialog";
    EXPECT_EQ(static_cast<DWORD>(*code), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
}

TEST(Win32Process, ErrorsOfTheCppLibraryKeepTheirOwnNumbering) {
    // std::thread reports a failure as an errno value; FormatMessage would read 11 as a Win32 code.
    auto again = std::make_error_code(std::errc::resource_unavailable_try_again);
    EXPECT_EQ(os_error_text(again), again.message() + " (os error " + std::to_string(again.value()) + ")");
    EXPECT_NE(os_error_text(again), os_error_text(again.value()));
    EXPECT_EQ(os_error_text(std::error_code(ERROR_ACCESS_DENIED, std::system_category())),
              win32::error_text(ERROR_ACCESS_DENIED));
}

TEST(Win32Process, DroppingARunningChildEndsIt) {
    int pid;
    {
        auto child = spawn_process({helper, {"sleep"}});
        ASSERT_TRUE(child.ok()) << child.error();
        pid = child->pid();
    }
    EXPECT_TRUE(process_ended_within(static_cast<DWORD>(pid), std::chrono::milliseconds(0)));
}

// The "application" is started outside any job of ours, as the real one is, and spawns its
// children through the layer; it is then killed from outside or ends by itself.
TEST(Win32KillOnClose, ChildrenDieWithTheApplication) {
    for (const char* ending : {"wait", "exit"}) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE read_end = nullptr, write_end = nullptr;
        ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inheritable, 0));
        win32::UniqueHandle reader(read_end), writer(write_end);
        ::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = writer.get();
        startup.hStdError = writer.get();
        std::wstring line = L"\"" + helper.native() + L"\" spawn-children 3 " + win32::to_wide(ending);
        PROCESS_INFORMATION created{};
        ASSERT_TRUE(::CreateProcessW(helper.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                     nullptr, &startup, &created));
        win32::UniqueHandle application(created.hProcess), thread(created.hThread);
        writer.reset();

        std::string text;
        char buffer[256];
        DWORD count = 0;
        while (text.find("ready\n") == std::string::npos &&
               ::ReadFile(reader.get(), buffer, sizeof buffer, &count, nullptr) && count > 0)
            text.append(buffer, count);
        ASSERT_NE(text.find("ready\n"), std::string::npos) << ending << ": " << text;
        std::istringstream lines(text);
        std::vector<DWORD> children;
        for (std::string entry; std::getline(lines, entry) && entry != "ready";) children.push_back(std::stoul(entry));
        ASSERT_EQ(children.size(), 3u);

        if (std::string(ending) == "wait") {
            ASSERT_TRUE(::TerminateProcess(application.get(), 9));
        }
        ASSERT_EQ(::WaitForSingleObject(application.get(), 10000), WAIT_OBJECT_0);
        for (DWORD pid : children)
            EXPECT_TRUE(process_ended_within(pid, std::chrono::seconds(5)))
                << ending << ": child " << pid << " outlived the application";
    }
}

}  // namespace
}  // namespace orvanto::platform
