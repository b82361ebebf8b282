#include "platform/gtk/tray_xembed.h"

namespace orvanto::platform::gtk {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // GtkStatusIcon: the one tray API here with a tooltip and a left click of its own

    namespace {
    MouseButton button_of(guint button) {
        switch (button) {
        case 1: return MouseButton::left;
        case 2: return MouseButton::middle;
        case 3: return MouseButton::right;
        default: return MouseButton::other;
        }
    }

}  // namespace

XEmbedTrayIcon::XEmbedTrayIcon(GdkPixbuf* pixbuf, const std::string& title, const std::string& tooltip, GtkWidget* menu,
                               bool menu_on_left_click, Events events)
    : m_menu(GTK_WIDGET(g_object_ref(menu))), m_events(std::move(events)) {
    m_icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    // NB: no gtk_status_icon_set_name: on an icon already embedded it re-creates the tray window,
    // and GDK then thaws updates it never froze (a Gdk-CRITICAL at every start with a tray host).
    gtk_status_icon_set_title(m_icon, title.c_str());
    gtk_status_icon_set_tooltip_text(m_icon, tooltip.c_str());

    g_signal_connect(m_icon, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(m_icon, "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(m_icon, "popup-menu", G_CALLBACK(on_popup_menu), this);
    g_signal_connect(m_icon, "notify::embedded", G_CALLBACK(on_embedded), this);
    if (menu_on_left_click) g_signal_connect(m_icon, "activate", G_CALLBACK(on_activate), this);
}

XEmbedTrayIcon::~XEmbedTrayIcon() {
    g_signal_handlers_disconnect_by_data(m_icon, this);
    g_object_unref(m_menu);
    g_object_unref(m_icon);
}

void XEmbedTrayIcon::set_tooltip(const std::string& text) { gtk_status_icon_set_tooltip_text(m_icon, text.c_str()); }

void XEmbedTrayIcon::set_visible(bool visible) { gtk_status_icon_set_visible(m_icon, visible ? TRUE : FALSE); }

bool XEmbedTrayIcon::is_visible() const { return gtk_status_icon_get_visible(m_icon) == TRUE; }

bool XEmbedTrayIcon::is_embedded() const { return gtk_status_icon_is_embedded(m_icon) == TRUE; }

gboolean XEmbedTrayIcon::on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto& self = *static_cast<XEmbedTrayIcon*>(data);
    if (!self.m_events.on_button) return FALSE;
    TrayIconEvent tray_event{TrayIconEventKind::click, button_of(event->button),
                             event->type == GDK_BUTTON_RELEASE ? MouseButtonState::up : MouseButtonState::down};
    if (event->type == GDK_2BUTTON_PRESS) tray_event.kind = TrayIconEventKind::double_click;
    else if (event->type == GDK_3BUTTON_PRESS) return FALSE;
    self.m_events.on_button(tray_event);
    return FALSE;  // the icon's own handling (the context menu) still runs
}

void XEmbedTrayIcon::popup_menu(guint button, guint32 time) {
    gtk_menu_popup(GTK_MENU(m_menu), nullptr, nullptr, gtk_status_icon_position_menu, m_icon, button, time);
}

void XEmbedTrayIcon::on_popup_menu(GtkStatusIcon*, guint button, guint32 time, gpointer data) {
    static_cast<XEmbedTrayIcon*>(data)->popup_menu(button, time);
}

void XEmbedTrayIcon::on_activate(GtkStatusIcon*, gpointer data) {
    static_cast<XEmbedTrayIcon*>(data)->popup_menu(1, gtk_get_current_event_time());
}

void XEmbedTrayIcon::on_embedded(GObject*, GParamSpec*, gpointer data) {
    auto& self = *static_cast<XEmbedTrayIcon*>(data);
    if (self.m_events.on_embedded_changed) self.m_events.on_embedded_changed(self.is_embedded());
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace orvanto::platform::gtk
