"""A StatusNotifierWatcher of the test's own on the desktop's session bus, and the calls a tray
host makes on the items registered with it: their properties, their com.canonical.dbusmenu
menu, Activate and menu clicks. Its messages are handled whenever a wait pumps the main context,
so nothing here runs on a thread of its own."""

import time

import gi

from desktop import patience

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg name="service" type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg name="service" type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
  <signal name="StatusNotifierHostUnregistered"/>
</interface></node>"""

CALL_TIMEOUT_MS = 20000


def pump():
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


def connect(bus_address):
    """A connection of its own to the bus at bus_address; the caller closes it."""
    return Gio.DBusConnection.new_for_address_sync(
        bus_address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)


def bus_names(bus_address):
    """The names on the bus at bus_address now."""
    connection = connect(bus_address)
    try:
        return connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "ListNames", None, GLib.VariantType("(as)"), Gio.DBusCallFlags.NONE,
                                    CALL_TIMEOUT_MS, None).unpack()[0]
    finally:
        connection.close_sync(None)


def wait_for(predicate, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout * patience()
    while True:
        pump()
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


class Watcher:
    """Owns org.kde.StatusNotifierWatcher on its own connection; stop() gives the name up."""

    def __init__(self, bus_address, host=True):
        self.connection = connect(bus_address)
        self.host = host
        self.items = []  # (bus name, object path) in the order they registered
        self.tooltip_signals = 0
        self.host_queries = 0
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.registration = self.connection.register_object(WATCHER_PATH, info, self._method_call,
                                                            self._get_property, None)
        self.connection.signal_subscribe(None, ITEM_INTERFACE, "NewToolTip", None, None,
                                         Gio.DBusSignalFlags.NONE, self._on_new_tooltip)
        reply = self.connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "RequestName", GLib.Variant("(su)", (WATCHER_NAME, 4)),  # DO_NOT_QUEUE
                                          GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)
        if reply.unpack()[0] != 1:
            raise AssertionError(f"another {WATCHER_NAME} is on the bus")

    def stop(self):
        if self.connection and not self.connection.is_closed():
            self.connection.close_sync(None)

    # ---- the watcher's side --------------------------------------------------------------------

    def _method_call(self, connection, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            service = parameters.unpack()[0]
            # Either a bus name (path /StatusNotifierItem) or an object path on the sender.
            item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            self.items.append(item)
            invocation.return_value(None)
            connection.emit_signal(None, WATCHER_PATH, WATCHER_NAME, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (service,)))
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def _get_property(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [bus_name for bus_name, _ in self.items])
        if name == "IsStatusNotifierHostRegistered":
            self.host_queries += 1
            return GLib.Variant("b", self.host)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def set_host(self, host):
        self.host = host
        self.connection.emit_signal(None, WATCHER_PATH, WATCHER_NAME,
                                    "StatusNotifierHostRegistered" if host else "StatusNotifierHostUnregistered", None)
        self.connection.flush_sync(None)

    def _on_new_tooltip(self, *_):
        self.tooltip_signals += 1

    # ---- a host's calls to the item ------------------------------------------------------------

    def wait_for_item(self, timeout=30.0):
        """The item that registered, once it has asked whether a host shows it and had the answer."""
        item = wait_for(lambda: self.items[-1] if self.items else None, timeout, what="an item to register")
        wait_for(lambda: self.host_queries, timeout, what="the item to ask for a host")
        # The program handles its messages in order: once it has answered this, it has the answer.
        self.properties(item)
        return item

    def call(self, destination, path, interface, method, args=None, reply_type=None, answer_expected=True):
        result = []

        def done(connection, outcome):
            try:
                result.append(connection.call_finish(outcome))
            except GLib.Error as error:
                result.append(error)

        # Asynchronous, pumped while waiting: the item's program may call back into this watcher.
        self.connection.call(destination, path, interface, method, args,
                             GLib.VariantType(reply_type) if reply_type else None,
                             Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None, done)
        wait_for(lambda: result, timeout=CALL_TIMEOUT_MS / 1000 + 5, what=f"the answer to {method}")
        if isinstance(result[0], GLib.Error) and not answer_expected:
            return None  # the program may end before it answers
        if isinstance(result[0], GLib.Error):
            raise AssertionError(f"{method} failed: {result[0].message}")
        return result[0].unpack()

    def properties(self, item):
        bus_name, path = item
        return self.call(bus_name, path, "org.freedesktop.DBus.Properties", "GetAll",
                         GLib.Variant("(s)", (ITEM_INTERFACE,)), "(a{sv})")[0]

    def activate(self, item):
        bus_name, path = item
        self.call(bus_name, path, ITEM_INTERFACE, "Activate", GLib.Variant("(ii)", (0, 0)))

    def context_menu(self, item):
        bus_name, path = item
        self.call(bus_name, path, ITEM_INTERFACE, "ContextMenu", GLib.Variant("(ii)", (0, 0)))

    def menu(self, item):
        """[(id, label)] of the top level of the item's menu, read as a host reads it."""
        bus_name, _ = item
        menu_path = self.properties(item)["Menu"]
        _, layout = self.call(bus_name, menu_path, MENU_INTERFACE, "GetLayout",
                              GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        _, _, children = layout
        return [(child[0], child[1].get("label")) for child in children]

    def click(self, item, label, answer_expected=True):
        bus_name, _ = item
        menu_path = self.properties(item)["Menu"]
        ids = [item_id for item_id, text in self.menu(item) if text == label]
        if not ids:
            raise AssertionError(f"no menu item {label!r}")
        self.call(bus_name, menu_path, MENU_INTERFACE, "Event",
                  GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("i", 0), 0)),
                  answer_expected=answer_expected)
