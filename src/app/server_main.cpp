// orvanto-server: Orvanto without a desktop, its page served on 127.0.0.1 for any browser.
#include <cstdio>
#include <string_view>
#include <vector>

#include "app/server.h"
#include "app/server_options.h"
#include "platform/memory.h"

int main(int argc, char** argv) {
    orvanto::platform::keep_freed_memory_for_reuse();
    // Skips the program's name; when argc is 0 both ends are argv, so arguments is empty.
    std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto options = orvanto::app::parse_server_options(arguments);
    if (!options) {
        std::fprintf(stderr, "orvanto-server: %s\nTry 'orvanto-server --help'.\n", options.error().c_str());
        // A bad option prints a hint and ends with code 2.
        return orvanto::app::USAGE_EXIT_CODE;
    }
    // --help wins over any other option and starts nothing.
    if (options->help) {
        std::fputs(orvanto::app::server_usage().c_str(), stdout);
        return 0;
    }
    return orvanto::app::run_server(*options);
}
