#include "platform/gtk/tray.h"

#include "platform/gtk/main_thread.h"
#include "platform/gtk/tray_xembed.h"

namespace orvanto::platform {

struct TrayIcon::Impl {
    std::string id;
    Shell* shell = nullptr;
    TrayIconOptions options;
    GtkWidget* menu = nullptr;  // one reference of ours
    std::unique_ptr<gtk::XEmbedTrayIcon> xembed;

    ~Impl() {
        xembed.reset();
        if (menu) {
            gtk_widget_destroy(menu);
            g_object_unref(menu);
        }
    }

    void menu_item_activated(std::size_t index) {
        if (options.on_menu_event) options.on_menu_event(*shell, options.menu[index].id);
    }
};

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
TrayIcon::~TrayIcon() = default;

const std::string& TrayIcon::id() const { return m_impl->id; }

Result<void> TrayIcon::set_tooltip(std::string text) {
    Impl* impl = m_impl.get();
    gtk::run_on_main_thread([impl, text = std::move(text)] { impl->xembed->set_tooltip(text); });
    return success();
}

bool TrayIcon::is_embedded() const { return m_impl->xembed->is_embedded(); }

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
        g_signal_connect_data(item, "activate", G_CALLBACK(on_menu_item_activate), new MenuItemData{&tray, i},
                              [](gpointer data, GClosure*) { delete static_cast<MenuItemData*>(data); },
                              GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    return menu;
}

}  // namespace

Result<std::unique_ptr<TrayIcon>> create_tray_icon(Shell& shell, TrayIconOptions options, const std::string& title) {
    GdkPixbuf* pixbuf = pixbuf_from_icon(options.icon);
    if (!pixbuf) return make_error("the tray icon needs an RGBA image");

    auto impl = std::make_unique<TrayIcon::Impl>();
    impl->id = options.id;
    impl->shell = &shell;
    impl->options = std::move(options);
    impl->menu = build_menu(*impl);
    TrayIcon::Impl* tray = impl.get();
    XEmbedTrayIcon::Events events;
    events.on_button = [tray](const TrayIconEvent& event) {
        if (tray->options.on_tray_event) tray->options.on_tray_event(*tray->shell, event);
    };
    events.on_embedded_changed = [tray](bool embedded) {
        if (tray->options.on_embedded_changed) tray->options.on_embedded_changed(*tray->shell, embedded);
    };
    impl->xembed = std::make_unique<XEmbedTrayIcon>(pixbuf, title, tray->options.tooltip, impl->menu,
                                                    tray->options.menu_on_left_click, std::move(events));
    g_object_unref(pixbuf);
    return std::make_unique<TrayIcon>(std::move(impl));
}

}  // namespace gtk
}  // namespace orvanto::platform
