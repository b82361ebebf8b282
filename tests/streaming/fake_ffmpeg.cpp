// Stands in for ffmpeg in the engine's tests. "-version" prints the file named by
// ORVANTO_FAKE_FFMPEG_VERSION_TEXT and exits with ORVANTO_FAKE_FFMPEG_VERSION_EXIT (0 when unset).
// Otherwise the input after "-i" is a script, one command a line:
//   out TEXT | err TEXT        a line on standard output or error
//   sleep MS | hang            pause, or wait until killed
//   record PATH                append this run's pid to PATH
//   exit-until PATH N CODE     exit with CODE while PATH holds at most N lines
//   exit CODE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The running process's id, from the sibling file of this system.
int current_process_id();

namespace {

std::string rest_of(const std::string& line, std::size_t skip) { return line.size() > skip ? line.substr(skip) : ""; }

int count_lines(const std::string& path) {
    std::ifstream in(path);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

int print_version() {
    const char* text_file = std::getenv("ORVANTO_FAKE_FFMPEG_VERSION_TEXT");
    if (text_file != nullptr) {
        std::ifstream in(text_file, std::ios::binary);
        std::cout << in.rdbuf();
    } else {
        std::cout << "ffmpeg version stand-in\n";
    }
    std::cout.flush();
    const char* code = std::getenv("ORVANTO_FAKE_FFMPEG_VERSION_EXIT");
    return code != nullptr ? std::atoi(code) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string script;
    for (std::size_t index = 0; index < args.size(); ++index) {
        if (args[index] == "-version") return print_version();
        if (args[index] == "-i" && index + 1 < args.size() && script.empty()) script = args[index + 1];
    }
    std::ifstream in(script);
    if (!in) {
        std::cerr << script << ": No such file or directory\n";
        return 1;
    }
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "out") {
            std::cout << rest_of(line, 4) << '\n' << std::flush;
        } else if (command == "err") {
            std::cerr << rest_of(line, 4) << '\n' << std::flush;
        } else if (command == "sleep") {
            int milliseconds = 0;
            words >> milliseconds;
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        } else if (command == "hang") {
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        } else if (command == "record") {
            std::string path;
            words >> path;
            std::ofstream(path, std::ios::app) << current_process_id() << '\n';
        } else if (command == "exit-until") {
            std::string path;
            int limit = 0, code = 0;
            words >> path >> limit >> code;
            if (count_lines(path) <= limit) return code;
        } else if (command == "exit") {
            int code = 0;
            words >> code;
            return code;
        }
    }
    return 0;
}
