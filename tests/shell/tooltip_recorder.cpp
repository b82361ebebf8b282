// Preloaded into the application by the desktop test: writes every tray tooltip the program sets
// to the file named by ORVANTO_TOOLTIP_LOG, one per line, then hands the call on to GTK. A tooltip
// cannot be read back from outside the process any other way.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

extern "C" void gtk_status_icon_set_tooltip_text(void* status_icon, const char* text) {
    using Setter = void (*)(void*, const char*);
    static const auto real = reinterpret_cast<Setter>(dlsym(RTLD_NEXT, "gtk_status_icon_set_tooltip_text"));
    if (const char* path = std::getenv("ORVANTO_TOOLTIP_LOG")) {
        if (std::FILE* log = std::fopen(path, "a")) {
            std::fprintf(log, "%s\n", text ? text : "");
            std::fclose(log);
        }
    }
    if (real) real(status_icon, text);
}
