#pragma once

// The XEmbed tray icon (GtkStatusIcon): shown by a system tray host on X11 that embeds it.

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "platform/desktop_shell.h"

namespace orvanto::platform::gtk {

class XEmbedTrayIcon {
public:
    struct Events {
        std::function<void(const TrayIconEvent&)> on_button;
        std::function<void(bool embedded)> on_embedded_changed;
    };

    // menu: the tray menu, which the icon pops up on the context click (and on a left click when
    // menu_on_left_click); the icon holds a reference of its own.
    XEmbedTrayIcon(GdkPixbuf* pixbuf, const std::string& title, const std::string& tooltip, GtkWidget* menu,
                   bool menu_on_left_click, Events events);
    ~XEmbedTrayIcon();
    XEmbedTrayIcon(const XEmbedTrayIcon&) = delete;
    XEmbedTrayIcon& operator=(const XEmbedTrayIcon&) = delete;

    void set_tooltip(const std::string& text);
    // A hidden icon asks no tray host to embed it, and leaves one that did.
    void set_visible(bool visible);
    bool is_visible() const;
    bool is_embedded() const;

private:
    static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self);
    static void on_popup_menu(GtkStatusIcon*, guint button, guint32 time, gpointer self);
    static void on_activate(GtkStatusIcon*, gpointer self);
    static void on_embedded(GObject*, GParamSpec*, gpointer self);
    void popup_menu(guint button, guint32 time);

    GtkStatusIcon* m_icon = nullptr;
    GtkWidget* m_menu = nullptr;
    Events m_events;
};

}  // namespace orvanto::platform::gtk
