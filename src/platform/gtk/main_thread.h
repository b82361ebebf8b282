#pragma once

// Helpers the GTK shell's files share.

#include <gtk/gtk.h>

#include <functional>

#include "config/app_context.h"

namespace orvanto::platform::gtk {

// Any thread: runs task on the event loop's thread.
void run_on_main_thread(std::function<void()> task);

// A new pixbuf of the icon's RGBA pixels; null when they do not fill width × height.
GdkPixbuf* pixbuf_from_icon(const config::WindowIcon& icon);

}  // namespace orvanto::platform::gtk
