#include "platform/gtk/main_thread.h"

#include <cstddef>

namespace orvanto::platform::gtk {

void run_on_main_thread(std::function<void()> task) {
    // g_main_context_invoke would run the task right here on a worker when no thread owns the
    // context (before or after the loop); an idle source always runs on the loop's thread.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

GdkPixbuf* pixbuf_from_icon(const config::WindowIcon& icon) {
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
        return nullptr;
    }
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

}  // namespace orvanto::platform::gtk
