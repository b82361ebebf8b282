// A child for the process tests; what it does is chosen by its first argument.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace {

int list_descriptors() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::cout << entry.path().filename().string() << ' '
                  << std::filesystem::read_symlink(entry.path(), error).string() << '\n';
    }
    return 0;
}

// Spawns children from a thread that then ends, reports their pids, and then ends as asked:
// "wait" until killed, "exit" (quits without stopping its children) or "abort" (a crash).
int spawn_children(int count, const std::string& ending) {
    std::vector<orvanto::platform::ChildProcess> children;
    std::thread([&] {
        for (int index = 0; index < count; ++index) {
            auto child = orvanto::platform::spawn_process({"/proc/self/exe", {"sleep"}});
            if (!child) {
                std::cerr << child.error() << '\n';
                std::exit(2);
            }
            children.push_back(std::move(*child));
        }
    }).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto& child : children) {
        auto state = child.try_wait();
        if (!state || state->has_value()) return 3;  // died with its spawning thread
        std::cout << child.pid() << '\n';
    }
    std::cout << "ready" << std::endl;
    if (ending == "wait") std::this_thread::sleep_for(std::chrono::hours(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (ending == "abort") std::abort();
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return 64;
    const std::string& mode = args[0];
    if (mode == "exit") return std::atoi(args.at(1).c_str());
    if (mode == "echo") {
        for (std::size_t index = 1; index < args.size(); ++index) std::cout << '[' << args[index] << "]\n";
        return 0;
    }
    if (mode == "stdin") {
        std::string rest;
        std::getline(std::cin, rest, '\0');
        std::cout << (std::cin.eof() ? "eof:" : "open:") << rest.size() << '\n';
        return 0;
    }
    if (mode == "both") {
        // More than a pipe holds on each stream, so a reader that drains only one would hang.
        std::string block(1 << 20, 'o');
        std::cout << block << std::flush;
        std::cerr << std::string(1 << 20, 'e') << std::flush;
        std::cout << "end\n";
        return 5;
    }
    if (mode == "fds") return list_descriptors();
    if (mode == "raise") {
        std::raise(SIGTERM);
        return 0;
    }
    if (mode == "sleep") {
        std::this_thread::sleep_for(std::chrono::hours(1));
        return 0;
    }
    if (mode == "spawn-children") return spawn_children(std::atoi(args.at(1).c_str()), args.at(2));
    return 64;
}
