// Stands in for the POSIX "sleep" that the store test starts as a long-running child.
#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    std::this_thread::sleep_for(std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 0));
    return 0;
}
