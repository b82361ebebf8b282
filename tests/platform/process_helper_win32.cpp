// A child for the Windows process tests; what it does is chosen by its first argument. It reads
// its arguments as the C runtime hands them to wmain and writes UTF-8 without line-end changes.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/handle_win32.h"
#include "platform/process.h"

namespace {

using orvanto::platform::win32::to_utf8;

void print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Spawns sleeping children from a thread that then ends, reports their ids and waits until it
// is killed from outside ("wait") or ends by itself without stopping them ("exit").
int spawn_children(int count, const std::wstring& ending) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::vector<orvanto::platform::ChildProcess> children;
    std::thread([&] {
        for (int index = 0; index < count; ++index) {
            auto child = orvanto::platform::spawn_process({std::filesystem::path(self), {"sleep"}});
            if (!child) {
                std::fprintf(stderr, "%s\n", child.error().c_str());
                std::exit(2);
            }
            children.push_back(std::move(*child));
        }
    }).join();
    for (auto& child : children) print(std::to_string(child.pid()) + "\n");
    print("ready\n");
    std::fflush(stdout);
    if (ending == L"wait") std::this_thread::sleep_for(std::chrono::hours(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Ends without the children's destructors: nothing of ours stops them.
    std::fflush(stdout);
    ::ExitProcess(0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    std::vector<std::wstring> args(argv + 1, argv + argc);
    if (args.empty()) return 64;
    const std::wstring& mode = args[0];
    if (mode == L"exit") return std::stoi(args.at(1));
    if (mode == L"echo") {
        for (std::size_t index = 1; index < args.size(); ++index) print("[" + to_utf8(args[index]) + "]\n");
        return 0;
    }
    if (mode == L"stdin") {
        HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
        std::string type = ::GetFileType(input) == FILE_TYPE_CHAR ? "char" : "other";
        char buffer[256];
        DWORD count = 0;
        BOOL read = ::ReadFile(input, buffer, sizeof buffer, &count, nullptr);
        print(type + (read && count == 0 ? " eof:0\n" : " open:" + std::to_string(count) + "\n"));
        return 0;
    }
    if (mode == L"both") {
        // More than a pipe holds on each stream, so a reader that drains only one would hang.
        print(std::string(1 << 20, 'o'));
        std::fflush(stdout);
        std::string errors(1 << 20, 'e');
        std::fwrite(errors.data(), 1, errors.size(), stderr);
        std::fflush(stderr);
        print("end\n");
        return 5;
    }
    if (mode == L"console") {
        print(::GetConsoleWindow() == nullptr ? "no console window\n" : "console window\n");
        return 0;
    }
    if (mode == L"handle") {
        // A handle value of the parent: inherited, it would be valid here and still inheritable.
        auto value = static_cast<std::uintptr_t>(std::stoull(args.at(1)));
        DWORD flags = 0;
        bool present = ::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) && (flags & HANDLE_FLAG_INHERIT);
        print(present ? "inherited\n" : "absent\n");
        return 0;
    }
    if (mode == L"error-mode") {
        print(std::to_string(::GetErrorMode()) + "\n");
        return 0;
    }
    if (mode == L"crash") {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
        return 0;
    }
    if (mode == L"sleep") {
        std::this_thread::sleep_for(std::chrono::hours(1));
        return 0;
    }
    if (mode == L"spawn-children") return spawn_children(std::stoi(args.at(1)), args.at(2));
    return 64;
}
