#include "platform/gtk/dialogs.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace orvanto::platform::gtk {
namespace {

// The one notice dialog: notices that come while it is open join it rather than pile up windows.
struct Notice {
    GtkWidget* dialog = nullptr;
    std::vector<std::string> texts;
};

Notice& current_notice() {
    static Notice notice;
    return notice;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string text;
    for (const auto& one : texts) text += (text.empty() ? "" : "\n\n") + one;
    return text;
}

// Transient for the window, so that it is kept above it, but mapped whatever the window's state:
// a window manager may withhold a transient of a hidden or minimized window.
void place_beside(GtkWindow* dialog, GtkWindow* parent) {
    const bool parent_shown =
        parent && gtk_widget_get_visible(GTK_WIDGET(parent)) &&
        !(gtk_widget_get_window(GTK_WIDGET(parent)) &&
          (gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(parent))) & GDK_WINDOW_STATE_ICONIFIED));
    gtk_window_set_transient_for(dialog, parent_shown ? parent : nullptr);
    gtk_window_set_position(dialog, parent_shown ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    if (parent) {
        if (GList* icons = gtk_window_get_icon_list(parent)) {
            gtk_window_set_icon_list(dialog, icons);
            g_list_free(icons);
        }
    }
}

}  // namespace

void show_notice(GtkWindow* parent, const std::string& title, const std::string& text) {
    Notice& notice = current_notice();
    if (std::find(notice.texts.begin(), notice.texts.end(), text) == notice.texts.end()) notice.texts.push_back(text);
    if (!notice.dialog) {
        notice.dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_CLOSE, "%s", title.c_str());
        g_signal_connect(notice.dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        g_signal_connect(notice.dialog, "destroy",
                         G_CALLBACK(+[](GtkWidget*, gpointer) { current_notice() = Notice{}; }), nullptr);
    } else {
        g_object_set(notice.dialog, "text", title.c_str(), nullptr);
    }
    gtk_window_set_title(GTK_WINDOW(notice.dialog), title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(notice.dialog), "%s", joined(notice.texts).c_str());
    place_beside(GTK_WINDOW(notice.dialog), parent);
    gtk_window_present(GTK_WINDOW(notice.dialog));
}

namespace {

struct OpenQuestion {
    GtkWidget* dialog = nullptr;
    std::function<void(std::optional<std::size_t>)> answered;
};

OpenQuestion& open_question() {
    static OpenQuestion question;
    return question;
}

void on_question_response(GtkDialog* dialog, gint response, gpointer) {
    auto answered = std::move(open_question().answered);
    open_question() = OpenQuestion{};
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (answered) answered(response >= 0 ? std::optional<std::size_t>(response) : std::nullopt);
}

}  // namespace

void ask(GtkWindow* parent, Question question, std::function<void(std::optional<std::size_t>)> answered) {
    if (GtkWidget* open = open_question().dialog) {
        gtk_window_present(GTK_WINDOW(open));
        return;
    }
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "%s", question.title.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), question.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", question.text.c_str());
    for (std::size_t i = 0; i < question.answers.size(); ++i) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), question.answers[i].c_str(), static_cast<gint>(i));
    }
    if (!question.answers.empty()) {
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<gint>(question.answers.size() - 1));
    }
    open_question() = OpenQuestion{dialog, std::move(answered)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_question_response), nullptr);
    place_beside(GTK_WINDOW(dialog), parent);
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace orvanto::platform::gtk

namespace orvanto::platform {

void show_start_up_message(const std::string& title, const std::string& text) {
    if (!gtk_init_check(nullptr, nullptr)) return;
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", title.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace orvanto::platform
