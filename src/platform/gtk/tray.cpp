#include "platform/gtk/tray.h"

#include <gdk/gdkx.h>

#include "platform/gtk/main_thread.h"
#include "platform/gtk/tray_sni.h"
#include "platform/gtk/tray_xembed.h"

namespace orvanto::platform {

// One tray icon in two forms: a StatusNotifierItem wherever a watcher on the session bus takes
// it, else, on an X11 display, the XEmbed icon. Only one is offered at a time, so a tray that
// shows both kinds shows one icon.
struct TrayIcon::Impl {
    std::string id;
    Shell* shell = nullptr;
    TrayIconOptions options;
    std::string title;
    std::string tooltip;
    GtkWidget* menu = nullptr;  // one reference of ours
    std::unique_ptr<gtk::StatusNotifierItem> sni;
    std::unique_ptr<gtk::XEmbedTrayIcon> xembed;  // made when first needed
    bool embedded = false;                        // as last reported

    ~Impl() {
        sni.reset();
        xembed.reset();
        if (menu) {
            gtk_widget_destroy(menu);
            g_object_unref(menu);
        }
    }

    void menu_item_activated(std::size_t index) {
        if (options.on_menu_event) options.on_menu_event(*shell, options.menu[index].id);
    }

    void tray_event(const TrayIconEvent& event) {
        if (options.on_tray_event) options.on_tray_event(*shell, event);
    }

    bool is_embedded() const {
        return (sni && sni->is_shown()) || (xembed && xembed->is_visible() && xembed->is_embedded());
    }

    void set_tooltip(const std::string& text) {
        tooltip = text;
        if (sni) sni->set_tooltip(text);
        if (xembed) xembed->set_tooltip(text);
    }

    // Offers the XEmbed icon exactly while no StatusNotifierItem is shown, changing nothing while
    // the bus or a watcher has not answered yet, and tells the application when the answer to
    // "is the icon shown" changes.
    void update();
    void make_xembed();
};

void TrayIcon::Impl::update() {
    if (!sni || sni->is_settled()) {
        // XEmbed is an X11 protocol: on a Wayland display (no Xwayland to fall back on) there is
        // no tray to embed in, and making the icon there is an error of GTK's own.
        const bool offer_xembed = !(sni && sni->is_shown()) && GDK_IS_X11_DISPLAY(gdk_display_get_default());
        if (offer_xembed && !xembed) make_xembed();
        else if (xembed && xembed->is_visible() != offer_xembed) xembed->set_visible(offer_xembed);
    }
    const bool now = is_embedded();
    if (now == embedded) return;
    embedded = now;
    if (options.on_embedded_changed) options.on_embedded_changed(*shell, now);
}

void TrayIcon::Impl::make_xembed() {
    GdkPixbuf* pixbuf = gtk::pixbuf_from_icon(options.icon);
    gtk::XEmbedTrayIcon::Events events;
    events.on_button = [this](const TrayIconEvent& event) { tray_event(event); };
    events.on_embedded_changed = [this](bool) { update(); };
    xembed = std::make_unique<gtk::XEmbedTrayIcon>(pixbuf, title, tooltip, menu, options.menu_on_left_click,
                                                   std::move(events));
    g_object_unref(pixbuf);
}

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
TrayIcon::~TrayIcon() = default;

const std::string& TrayIcon::id() const { return m_impl->id; }

Result<void> TrayIcon::set_tooltip(std::string text) {
    Impl* impl = m_impl.get();
    gtk::run_on_main_thread([impl, text = std::move(text)] { impl->set_tooltip(text); });
    return success();
}

bool TrayIcon::is_embedded() const { return m_impl->is_embedded(); }

namespace gtk {
namespace {

struct MenuItemData {
    TrayIcon::Impl* tray;
    std::size_t index;
};

void on_menu_item_activate(GtkMenuItem*, gpointer data) {
    auto& item = *static_cast<MenuItemData*>(data);
    item.tray->menu_item_activated(item.index);
}

GtkWidget* build_menu(TrayIcon::Impl& tray) {
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    for (std::size_t i = 0; i < tray.options.menu.size(); ++i) {
        GtkWidget* item = gtk_menu_item_new_with_label(tray.options.menu[i].text.c_str());
        g_signal_connect_data(
            item, "activate", G_CALLBACK(on_menu_item_activate), new MenuItemData{&tray, i},
            [](gpointer data, GClosure*) { delete static_cast<MenuItemData*>(data); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    return menu;
}

}  // namespace

Result<std::unique_ptr<TrayIcon>> create_tray_icon(Shell& shell, TrayIconOptions options, const std::string& title,
                                                   const std::string& icon_name) {
    if (GdkPixbuf* pixbuf = pixbuf_from_icon(options.icon)) g_object_unref(pixbuf);
    else return make_error("the tray icon needs an RGBA image");

    auto impl = std::make_unique<TrayIcon::Impl>();
    impl->id = options.id;
    impl->shell = &shell;
    impl->title = title;
    impl->tooltip = options.tooltip;
    impl->options = std::move(options);
    impl->menu = build_menu(*impl);
    TrayIcon::Impl* tray = impl.get();

    StatusNotifierItem::Appearance look;
    look.id = tray->id;
    look.title = title;
    // A host looks a name up in its own icon theme; the pixels serve where the theme lacks it
    // (a program run from its build folder).
    if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), icon_name.c_str())) look.icon_name = icon_name;
    look.icon = tray->options.icon;
    look.tooltip = tray->tooltip;
    look.menu = tray->options.menu;
    StatusNotifierItem::Events events;
    events.on_menu_item = [tray](std::size_t index) { tray->menu_item_activated(index); };
    events.on_activate = [tray] {
        // What a left click on the XEmbed icon delivers.
        tray->tray_event({TrayIconEventKind::click, MouseButton::left, MouseButtonState::down});
        tray->tray_event({TrayIconEventKind::click, MouseButton::left, MouseButtonState::up});
    };
    events.on_context_menu = [tray] {
        // At the pointer: the call carries no event, which the newer popup functions need.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_menu_popup(GTK_MENU(tray->menu), nullptr, nullptr, nullptr, nullptr, 0, GDK_CURRENT_TIME);
        G_GNUC_END_IGNORE_DEPRECATIONS
    };
    events.on_state_changed = [tray] { tray->update(); };
    impl->sni = std::make_unique<StatusNotifierItem>(std::move(look), std::move(events));
    return std::make_unique<TrayIcon>(std::move(impl));
}

}  // namespace gtk
}  // namespace orvanto::platform
