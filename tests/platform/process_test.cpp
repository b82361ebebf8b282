#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvanto::platform {
namespace {

const std::filesystem::path helper = ORVANTO_PROCESS_HELPER;

std::string run_output(std::vector<std::string> args) {
    auto run = run_to_completion({helper, std::move(args)});
    EXPECT_TRUE(run.ok()) << (run.ok() ? "" : run.error());
    return run.ok() ? run->standard_output : std::string();
}

// Gone, or a zombie waiting for a reaper: either way no longer running.
bool process_ended(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

TEST(Process, ArgumentsReachTheChildUnchangedWithoutAShell) {
    std::vector<std::string> args = {"echo", "two words", "", "\"quoted\"", "$(echo hi)", "a;b|c", "*", "back\\slash"};
    EXPECT_EQ(run_output(args), "[two words]\n[]\n[\"quoted\"]\n[$(echo hi)]\n[a;b|c]\n[*]\n[back\\slash]\n");
}

TEST(Process, ExitCodes) {
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {
        {{"exit", "0"}, 0},
        {{"exit", "3"}, 3},
        {{"exit", "255"}, 255},
        {{"raise"}, SIGNAL_EXIT_CODE_BASE + 15},
    };
    for (const auto& c : cases) {
        auto run = run_to_completion({helper, c.args});
        ASSERT_TRUE(run.ok()) << run.error();
        EXPECT_EQ(run->exit_code, c.code) << c.args[0];
    }
}

TEST(Process, StandardInputIsTheNullDevice) { EXPECT_EQ(run_output({"stdin"}), "eof:0\n"); }

TEST(Process, CapturesBothStreamsWhole) {
    auto run = run_to_completion({helper, {"both"}});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->exit_code, 5);
    EXPECT_EQ(run->standard_output.size(), (1u << 20) + 4);
    EXPECT_EQ(run->standard_error, std::string(1 << 20, 'e'));
}

TEST(Process, ProgramLookup) {
    // The helper sits in the test's own folder, which is searched before PATH.
    auto beside = run_to_completion({helper.filename(), {"exit", "7"}});
    ASSERT_TRUE(beside.ok()) << beside.error();
    EXPECT_EQ(beside->exit_code, 7);

    auto on_path = run_to_completion({"true", {}});
    ASSERT_TRUE(on_path.ok()) << on_path.error();
    EXPECT_EQ(on_path->exit_code, 0);

    auto missing = spawn_process({"orvanto-no-such-program", {}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "program not found");
}

TEST(Process, CreationErrorsCarryTheSystemText) {
    auto folder = std::filesystem::temp_directory_path() /
                  ("orvanto-process-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(folder);
    auto plain_file = folder / "not-executable";
    std::ofstream(plain_file) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(plain_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    struct Case {
        std::filesystem::path program;
        std::string error;
    };
    const Case cases[] = {
        {folder / "absent", "No such file or directory (os error 2)"},
        {plain_file, "Permission denied (os error 13)"},
        {folder, "Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        auto child = spawn_process({c.program, {}});
        ASSERT_FALSE(child.ok()) << c.program;
        EXPECT_EQ(child.error(), c.error) << c.program;
    }
    std::filesystem::remove_all(folder);
}

TEST(Process, NoDescriptorOfTheApplicationReachesTheChild) {
    // One descriptor opened the careless way (no close-on-exec) and one pipe of our own.
    std::FILE* careless = std::fopen("/dev/null", "r");
    ASSERT_NE(careless, nullptr);
    auto pipe = create_pipe();
    ASSERT_TRUE(pipe.ok());

    std::istringstream listing(run_output({"fds"}));
    std::fclose(careless);
    std::string fd, target;
    int standard = 0;
    while (listing >> fd >> target) {
        if (fd == "0") {
            EXPECT_EQ(target, "/dev/null");
        }
        if (fd == "0" || fd == "1" || fd == "2") {
            ++standard;
            continue;
        }
        // Only the listing's own handle on the descriptor folder may be open.
        EXPECT_NE(target.find("/fd"), std::string::npos) << "leaked descriptor " << fd << " -> " << target;
    }
    EXPECT_EQ(standard, 3);
}

TEST(Process, ExitCheckDoesNotBlockAndTerminateReaps) {
    auto child = spawn_process({helper, {"sleep"}});
    ASSERT_TRUE(child.ok()) << child.error();
    auto running = child->try_wait();
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running->has_value());

    auto code = child->terminate_and_wait();
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, SIGNAL_EXIT_CODE_BASE + 9);
    auto ended = child->try_wait();
    ASSERT_TRUE(ended.ok());
    EXPECT_EQ(ended->value_or(-1), SIGNAL_EXIT_CODE_BASE + 9);
    // Terminating an ended child is no error.
    EXPECT_TRUE(child->terminate_and_wait().ok());
}

TEST(Process, DroppingARunningChildEndsIt) {
    int pid;
    {
        auto child = spawn_process({helper, {"sleep"}});
        ASSERT_TRUE(child.ok()) << child.error();
        pid = child->pid();
    }
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(KillOnClose, ChildrenDieHoweverTheApplicationEnds) {
    struct Case {
        const char* ending;
        int exit_code;
    };
    const Case cases[] = {
        {"wait", SIGNAL_EXIT_CODE_BASE + 9},  // killed by the test with SIGKILL: no code of it runs
        {"abort", SIGNAL_EXIT_CODE_BASE + 6},
        {"exit", 0},
    };
    for (const auto& c : cases) {
        auto application = spawn_process({helper, {"spawn-children", "3", c.ending}});
        ASSERT_TRUE(application.ok()) << application.error();
        UniqueFd output = application->take_stdout();
        std::string text;
        char buffer[256];
        while (text.find("ready\n") == std::string::npos) {
            auto count = read_some(output, buffer, sizeof buffer);
            ASSERT_TRUE(count.ok() && *count > 0)
                << c.ending << ": helper ended early: " << application->wait().value();
            text.append(buffer, *count);
        }
        std::istringstream lines(text);
        std::vector<int> children;
        for (std::string line; std::getline(lines, line) && line != "ready";) children.push_back(std::stoi(line));
        ASSERT_EQ(children.size(), 3u);

        auto code = std::string(c.ending) == "wait" ? application->terminate_and_wait() : application->wait();
        ASSERT_TRUE(code.ok());
        EXPECT_EQ(*code, c.exit_code) << c.ending;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (int pid : children) {
            while (!process_ended(pid) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_TRUE(process_ended(pid)) << c.ending << ": child " << pid << " outlived the application";
        }
    }
}

}  // namespace
}  // namespace orvanto::platform
