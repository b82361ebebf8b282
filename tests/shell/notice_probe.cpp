// A bare shell (the configured window, no setup hook) driven line by line from standard input, for
// the desktop test of the shell's notices: "notice <title>|<text>" calls show_notice from this
// reader thread, "hide", "minimize" and "show" act on the window on the main thread. Each line is
// answered "done" once the main thread has handled what it asked.
#include <iostream>
#include <string>
#include <thread>

#include "config/app_context.h"
#include "platform/desktop_shell.h"

using namespace orvanto;

int main() {
    platform::ShellBuilder builder;
    auto shell = builder.build(config::build_app_context());
    if (!shell) {
        std::cerr << shell.error() << "\n";
        return 1;
    }
    platform::Shell* app = shell->get();
    std::thread reader([app] {
        for (std::string line; std::getline(std::cin, line);) {
            if (line.starts_with("notice ")) {
                const auto bar = line.find('|');
                app->show_notice(line.substr(7, bar - 7), bar == std::string::npos ? "" : line.substr(bar + 1));
            }
            app->post([app, line] {
                if (platform::Window* window = app->window("main")) {
                    if (line == "hide") (void)window->hide();
                    if (line == "minimize") (void)window->minimize();
                    if (line == "show") (void)window->show();
                }
                std::cout << "done" << std::endl;
            });
        }
        app->post([app] { (void)app->request_exit(0); });
    });
    reader.detach();
    app->run([](platform::Shell&, const platform::RunEvent&) {});
}
