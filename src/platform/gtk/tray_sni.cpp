#include "platform/gtk/tray_sni.h"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace orvanto::platform::gtk {
namespace {

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* WATCHER_INTERFACE = "org.kde.StatusNotifierWatcher";
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";

constexpr const char* ITEM_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* item_interface_info() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(ITEM_XML, nullptr);
    return node->interfaces[0];
}

bool cancelled(const GError* error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

struct MenuItemData {
    const std::function<void(std::size_t)>* on_menu_item;
    std::size_t index;
};

void on_dbusmenu_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
    auto& item = *static_cast<MenuItemData*>(data);
    if (*item.on_menu_item) (*item.on_menu_item)(item.index);
}

// ARGB32 in network byte order, as IconPixmap carries it.
std::vector<std::uint8_t> argb_pixels(const config::WindowIcon& icon) {
    std::vector<std::uint8_t> argb(icon.rgba.size());
    for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
        argb[i] = icon.rgba[i + 3];
        argb[i + 1] = icon.rgba[i];
        argb[i + 2] = icon.rgba[i + 1];
        argb[i + 3] = icon.rgba[i + 2];
    }
    return argb;
}

}  // namespace

StatusNotifierItem::StatusNotifierItem(Appearance appearance, Events events)
    : m_appearance(std::move(appearance)), m_events(std::move(events)), m_cancellable(g_cancellable_new()) {
    g_bus_get(G_BUS_TYPE_SESSION, m_cancellable, on_bus_ready, this);
}

StatusNotifierItem::~StatusNotifierItem() {
    g_cancellable_cancel(m_cancellable);
    unsubscribe_watcher();
    if (m_watch_id) g_bus_unwatch_name(m_watch_id);
    if (m_name_id) g_bus_unown_name(m_name_id);
    if (m_object_id) g_dbus_connection_unregister_object(m_connection, m_object_id);
    if (m_menu_server) g_object_unref(m_menu_server);
    if (m_connection) g_object_unref(m_connection);
    g_object_unref(m_cancellable);
}

void StatusNotifierItem::on_bus_ready(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_finish(result, &error);
    if (!connection) {
        const bool gone = cancelled(error);
        g_clear_error(&error);
        // Without a session bus there is no watcher to find: the XEmbed icon is the tray.
        if (!gone) static_cast<StatusNotifierItem*>(data)->set_state(State::no_watcher);
        return;
    }
    static_cast<StatusNotifierItem*>(data)->start(connection);
}

void StatusNotifierItem::start(GDBusConnection* connection) {
    m_connection = connection;
    static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};
    m_object_id = g_dbus_connection_register_object(m_connection, ITEM_PATH, item_interface_info(), &vtable, this,
                                                    nullptr, nullptr);

    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (std::size_t i = 0; i < m_appearance.menu.size(); ++i) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, m_appearance.menu[i].text.c_str());
        g_signal_connect_data(
            item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_dbusmenu_item_activated),
            new MenuItemData{&m_events.on_menu_item, i},
            [](gpointer data, GClosure*) { delete static_cast<MenuItemData*>(data); }, GConnectFlags(0));
        dbusmenu_menuitem_child_append(root, item);
        g_object_unref(item);
    }
    m_menu_server = dbusmenu_server_new(MENU_PATH);
    dbusmenu_server_set_root(m_menu_server, root);
    g_object_unref(root);

    // The name the protocol asks an item to own: one per process and item.
    static std::atomic<unsigned> items{0};
    m_bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++items);
    m_name_id = g_bus_own_name_on_connection(m_connection, m_bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                             on_name_acquired, on_name_lost, this, nullptr);
    m_watch_id = g_bus_watch_name_on_connection(m_connection, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                on_watcher_appeared, on_watcher_vanished, this, nullptr);
}

void StatusNotifierItem::on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto& self = *static_cast<StatusNotifierItem*>(data);
    self.m_name = Name::owned;
    if (!self.m_watcher_owner.empty()) self.register_with_watcher();
}

void StatusNotifierItem::on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
    auto& self = *static_cast<StatusNotifierItem*>(data);
    self.m_name = Name::lost;
    // Registered under a name that is no longer ours, or never had it: no host can reach the item.
    self.set_state(State::no_watcher);
}

void StatusNotifierItem::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto& self = *static_cast<StatusNotifierItem*>(data);
    self.unsubscribe_watcher();
    self.m_watcher_owner = owner;
    self.m_watcher_calls = g_cancellable_new();
    self.m_watcher_signals_id =
        g_dbus_connection_signal_subscribe(self.m_connection, owner, WATCHER_INTERFACE, nullptr, WATCHER_PATH, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, data, nullptr);
    if (self.m_name == Name::owned) self.register_with_watcher();
    else self.set_state(self.m_name == Name::lost ? State::no_watcher : State::registering);
}

void StatusNotifierItem::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto& self = *static_cast<StatusNotifierItem*>(data);
    self.unsubscribe_watcher();
    self.set_state(State::no_watcher);
}

void StatusNotifierItem::unsubscribe_watcher() {
    if (m_watcher_signals_id) g_dbus_connection_signal_unsubscribe(m_connection, m_watcher_signals_id);
    m_watcher_signals_id = 0;
    if (m_watcher_calls) {
        g_cancellable_cancel(m_watcher_calls);
        g_object_unref(m_watcher_calls);
        m_watcher_calls = nullptr;
    }
    m_watcher_owner.clear();
}

void StatusNotifierItem::register_with_watcher() {
    set_state(State::registering);
    g_dbus_connection_call(m_connection, m_watcher_owner.c_str(), WATCHER_PATH, WATCHER_INTERFACE,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", m_bus_name.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, m_watcher_calls, on_registered, this);
}

void StatusNotifierItem::on_registered(GObject* connection, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
    if (!reply) {
        const bool gone = cancelled(error);
        g_clear_error(&error);
        if (!gone) static_cast<StatusNotifierItem*>(data)->set_state(State::no_watcher);
        return;
    }
    g_variant_unref(reply);
    // Still registering until the watcher says whether a host shows items: a tray that shows both
    // kinds would otherwise get the XEmbed icon for a moment at every start.
    static_cast<StatusNotifierItem*>(data)->query_host();
}

void StatusNotifierItem::query_host() {
    g_dbus_connection_call(m_connection, m_watcher_owner.c_str(), WATCHER_PATH, "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", WATCHER_INTERFACE, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, m_watcher_calls, on_host_state, this);
}

void StatusNotifierItem::on_host_state(GObject* connection, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
    if (!reply) {
        const bool gone = cancelled(error);
        g_clear_error(&error);
        // A watcher that cannot say whether a host shows items is taken to have none.
        if (!gone) static_cast<StatusNotifierItem*>(data)->set_state(State::registered);
        return;
    }
    auto& self = *static_cast<StatusNotifierItem*>(data);
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    self.set_state(host ? State::shown : State::registered);
}

void StatusNotifierItem::on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                           const gchar* signal, GVariant*, gpointer data) {
    auto& self = *static_cast<StatusNotifierItem*>(data);
    if (self.m_state != State::registered && self.m_state != State::shown) return;
    const std::string name = signal;
    if (name == "StatusNotifierHostRegistered") self.set_state(State::shown);
    // Another host may still be there.
    else if (name == "StatusNotifierHostUnregistered") self.query_host();
}

void StatusNotifierItem::set_state(State state) {
    if (state == m_state) return;
    m_state = state;
    if (m_events.on_state_changed) m_events.on_state_changed();
}

void StatusNotifierItem::set_tooltip(const std::string& text) {
    if (text == m_appearance.tooltip) return;
    m_appearance.tooltip = text;
    if (m_object_id) {
        g_dbus_connection_emit_signal(m_connection, nullptr, ITEM_PATH, ITEM_INTERFACE, "NewToolTip", nullptr, nullptr);
    }
}

void StatusNotifierItem::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                        GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto& self = *static_cast<StatusNotifierItem*>(data);
    const std::string name = method;
    // Answered first: what the handler does (Quit) may not come back to this call.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "Activate" && self.m_events.on_activate) self.m_events.on_activate();
    else if (name == "ContextMenu" && self.m_events.on_context_menu) self.m_events.on_context_menu();
}

GVariant* StatusNotifierItem::pixmaps() const {
    const auto& icon = m_appearance.icon;
    const std::vector<std::uint8_t> argb = argb_pixels(icon);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(icon.width), static_cast<gint32>(icon.height),
                          bytes);
    return g_variant_builder_end(&builder);
}

GVariant* StatusNotifierItem::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                              const gchar* property, GError** error, gpointer data) {
    auto& self = *static_cast<StatusNotifierItem*>(data);
    const auto& look = self.m_appearance;
    const std::string name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(look.id.c_str());
    if (name == "Title") return g_variant_new_string(look.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") return g_variant_new_string(look.icon_name.c_str());
    if (name == "IconPixmap") return self.pixmaps();
    if (name == "IconThemePath" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName") {
        return g_variant_new_string("");
    }
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
    if (name == "ToolTip") {
        return g_variant_new("(s@a(iiay)ss)", look.icon_name.c_str(), empty_pixmaps(), look.tooltip.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(MENU_PATH);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

}  // namespace orvanto::platform::gtk
