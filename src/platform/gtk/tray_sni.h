#pragma once

// The tray icon as a StatusNotifierItem on the session bus, with its menu exported in the
// com.canonical.dbusmenu form: what the trays of KDE, XFCE, Cinnamon, Budgie, GNOME's status-icon
// extensions and Wayland bars show. A host shows it once it is registered with the bus's
// org.kde.StatusNotifierWatcher and that watcher reports a host; the item follows a watcher that
// appears, goes away or restarts while the program runs.

#include <gio/gio.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "platform/desktop_shell.h"

typedef struct _DbusmenuServer DbusmenuServer;

namespace orvanto::platform::gtk {

class StatusNotifierItem {
public:
    struct Appearance {
        std::string id;
        std::string title;
        std::string icon_name;  // empty when the icon theme has none
        config::WindowIcon icon;
        std::string tooltip;
        std::vector<TrayMenuItem> menu;
    };
    struct Events {
        std::function<void(std::size_t item_index)> on_menu_item;
        std::function<void()> on_activate;      // the host's primary activation (a left click)
        std::function<void()> on_context_menu;  // a host that shows no menu of its own asks for ours
        std::function<void()> on_state_changed;
    };

    StatusNotifierItem(Appearance appearance, Events events);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    void set_tooltip(const std::string& text);
    // Registered with a watcher that reports a host: a tray shows the icon.
    bool is_shown() const { return m_state == State::shown; }
    // Known whether a watcher takes the item: false while the bus, the watcher or a registration
    // has not answered yet.
    bool is_settled() const { return m_state != State::connecting && m_state != State::registering; }

private:
    enum class State { connecting, no_watcher, registering, registered, shown };

    static void on_bus_ready(GObject*, GAsyncResult* result, gpointer self);
    static void on_name_acquired(GDBusConnection*, const gchar* name, gpointer self);
    static void on_name_lost(GDBusConnection*, const gchar* name, gpointer self);
    static void on_watcher_appeared(GDBusConnection*, const gchar* name, const gchar* owner, gpointer self);
    static void on_watcher_vanished(GDBusConnection*, const gchar* name, gpointer self);
    static void on_registered(GObject*, GAsyncResult* result, gpointer self);
    static void on_host_state(GObject*, GAsyncResult* result, gpointer self);
    static void on_watcher_signal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                                  const gchar* signal, GVariant* parameters, gpointer self);
    static void on_method_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                               gpointer self);
    static GVariant* on_get_property(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                                     const gchar* property, GError** error, gpointer self);

    void start(GDBusConnection* connection);
    void register_with_watcher();
    void query_host();
    void set_state(State state);
    void unsubscribe_watcher();
    GVariant* pixmaps() const;

    Appearance m_appearance;
    Events m_events;
    State m_state = State::connecting;
    GCancellable* m_cancellable = nullptr;
    GCancellable* m_watcher_calls = nullptr;  // the calls to the present watcher; cancelled when it goes
    GDBusConnection* m_connection = nullptr;
    DbusmenuServer* m_menu_server = nullptr;
    std::string m_bus_name;
    std::string m_watcher_owner;
    enum class Name { asked, owned, lost } m_name = Name::asked;
    unsigned m_object_id = 0;
    unsigned m_name_id = 0;
    unsigned m_watch_id = 0;
    unsigned m_watcher_signals_id = 0;
};

}  // namespace orvanto::platform::gtk
