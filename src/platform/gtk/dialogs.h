#pragma once

// The shell's own dialogs: notices, questions, and the message of a start that ends before any
// shell exists.

#include <gtk/gtk.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "platform/desktop_shell.h"

namespace orvanto::platform::gtk {

// Main thread. parent may be null.
void show_notice(GtkWindow* parent, const std::string& title, const std::string& text);
void ask(GtkWindow* parent, Question question, std::function<void(std::optional<std::size_t>)> answered);

}  // namespace orvanto::platform::gtk
