"""The tray icon as a StatusNotifierItem: read, clicked and quit by a watcher of the test's own on
the desktop's session bus, with the XEmbed icon under trayer while no watcher takes the item; and
shown and driven by a real host, the system tray of xfce4-panel.

usage: status_notifier_test.py --app ORVANTO --automation-app ORVANTO_AUTOMATION --tooltip-recorder LIB
"""

import argparse
import json
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_test  # noqa: E402
from app_test import IDENTIFIER, alive, desktop  # noqa: E402
from desktop import SKIP, missing_tools, patience  # noqa: E402
from sni_watcher import WATCHER_NAME, Gio, GLib, Watcher, bus_names, connect, wait_for  # noqa: E402

MENU = ["Show Orvanto", "Hide", "Quit"]

# One panel along the top holding only the system tray, which shows StatusNotifierItems and
# embeds XEmbed icons; configver spares the panel its first-start dialog.
XFCE_PANEL_CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""


class StatusNotifierTest(app_test.DesktopTest):
    def start_watcher(self, host=True):
        watcher = Watcher(self.desktop.env["DBUS_SESSION_BUS_ADDRESS"], host=host)
        self.addCleanup(watcher.stop)
        return watcher

    def start_xfce_panel(self):
        """xfce4-panel with its system tray; (x, y) of the tray's first icon on the screen."""
        channels = os.path.join(self.desktop.home, "config", "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(channels)
        with open(os.path.join(channels, "xfce4-panel.xml"), "w") as config:
            config.write(XFCE_PANEL_CONFIG)

        def panel():
            for window in self.desktop.run("xdotool", "search", "--onlyvisible", "--class", "^xfce4-panel$",
                                           check=False).split():
                out = self.desktop.run("xdotool", "getwindowgeometry", "--shell", window, check=False)
                values = dict(line.split("=", 1) for line in out.split() if "=" in line)
                if int(values.get("WIDTH", 0)) > 100:
                    return int(values["X"]), int(values["Y"])
            return None

        # As with trayer: a panel that has not come up within the wait is asked for again.
        for attempt in range(3):
            process = self.desktop.spawn(["xfce4-panel"])
            try:
                x, y = wait_for(panel, timeout=20, what="the panel")
                # The tray's watcher is on the bus once the panel's plugin runs.
                wait_for(lambda: WATCHER_NAME in self.bus_names(), timeout=20, what="the panel's StatusNotifierWatcher")
                break
            except AssertionError:
                if attempt == 2:
                    raise
                process.terminate()
                process.wait(timeout=30)
        return x + 12, y + 16

    def bus(self):
        return connect(self.desktop.env["DBUS_SESSION_BUS_ADDRESS"])

    def bus_names(self):
        return bus_names(self.desktop.env["DBUS_SESSION_BUS_ADDRESS"])

    def assert_no_gtk_complaints(self):
        # Such as a Gdk-CRITICAL when an icon is offered, taken back or embedded.
        with open(self.app_log) as log:
            self.assertEqual([line for line in log if "CRITICAL" in line], [])

    def tooltip_title(self, watcher, item):
        return watcher.properties(item)["ToolTip"][2]

    def create_session(self, driver, name):
        created = driver.host("invoke", "create_stream_session", {
            "name": name, "videoPath": self.video, "isFolder": False, "loopEnabled": True,
            "streams": [{"id": "d1", "platform": "custom", "stream_key": "key-" + name,
                         "rtmp_url": "rtmp://127.0.0.1:1935/live"}]})
        return created["ok"]

    # trayer is there too: with a watcher that reports a host, only the item is offered.
    def test_a_watcher_reads_the_item_and_its_menu_activates_it_and_quits_it(self):
        watcher = self.start_watcher()
        app, driver, driver_process = self.start_driven_app(tray=False)
        item = watcher.wait_for_item()

        properties = watcher.properties(item)
        self.assertEqual({key: properties[key] for key in ("Id", "Title", "Status", "Category", "ItemIsMenu")},
                         {"Id": "orvanto-tray", "Title": "Orvanto", "Status": "Active",
                          "Category": "ApplicationStatus", "ItemIsMenu": False})
        self.assertEqual(properties["ToolTip"][2], "Orvanto")
        pixmaps = properties["IconPixmap"]
        self.assertEqual(len(pixmaps), 1)
        width, height, pixels = pixmaps[0]
        self.assertEqual(len(pixels), width * height * 4)
        # ARGB in network byte order: the first byte of every pixel is its alpha. The icon's corner
        # is see-through, its centre opaque.
        self.assertEqual(pixels[0], 0)
        centre = ((height // 2) * width + width // 2) * 4
        self.assertEqual(pixels[centre], 255)
        self.assertEqual([label for _, label in watcher.menu(item)], MENU)
        self.assertIsNone(self.tray_icon())

        # With the item shown, closing hides the window; Activate brings it back, as a left click.
        window = self.main_window()
        self.desktop.request_close(window)
        self.wait_hidden()
        watcher.activate(item)
        self.assertEqual(self.wait_shown(), window)
        watcher.click(item, "Hide")
        self.wait_hidden()
        watcher.click(item, "Show Orvanto")
        self.wait_shown()

        # A host without a menu of its own asks the item for its menu.
        watcher.context_menu(item)
        wait_for(lambda: self.desktop.visible_of_type(IDENTIFIER, "POPUP_MENU"), timeout=10, what="the menu")
        self.desktop.key("Escape")

        # A stream that starts changes the tooltip, and says so.
        signals = watcher.tooltip_signals
        session = self.create_session(driver, "Live")
        self.assertEqual(driver.host("invoke", "start_stream", {"sessionId": session}), {"ok": None})
        wait_for(lambda: watcher.tooltip_signals > signals, what="NewToolTip")
        self.assertEqual(self.tooltip_title(watcher, item), "Orvanto \u2014 1 live")
        wait_for(lambda: len(self.stand_in_pid_list()) == 1, what="the stand-in running")
        ffmpeg_pid = self.stand_in_pid_list()[0]

        # Quit from the host's menu stops the stream and ends the program.
        watcher.click(item, "Quit", answer_expected=False)
        self.assertEqual(app.wait(timeout=60 * patience()), 0)
        self.assertFalse(alive(ffmpeg_pid))
        with open(self.sessions_file) as saved:
            self.assertEqual([s["status"] for s in json.load(saved)], ["Idle"])
        driver_process.terminate()
        driver_process.wait()
        self.assert_no_gtk_complaints()

    @desktop(window_manager=True)
    def test_the_icon_follows_a_watcher_that_comes_goes_and_comes_back(self):
        # No watcher: the XEmbed icon under trayer.
        app = self.start_app(app_test.ARGS.app)
        window = self.main_window()

        watcher = self.start_watcher()
        item = watcher.wait_for_item()
        wait_for(lambda: self.tray_icon() is None, what="the XEmbed icon to leave the tray")
        self.desktop.request_close(window)
        self.wait_hidden()

        # The watcher goes: the window is not left hidden with no icon, and the XEmbed icon is back.
        watcher.stop()
        wait_for(lambda: self.desktop.wm_state(window) == "Iconic", timeout=10, what="the window to come back")
        wait_for(self.tray_icon, what="the XEmbed icon again")
        self.menu("Down")
        self.wait_shown()

        # A new watcher without a host takes the item but shows nothing: the XEmbed icon stays
        # until a host comes.
        watcher = self.start_watcher(host=False)
        item = watcher.wait_for_item()
        self.assertIsNotNone(self.tray_icon())
        watcher.set_host(True)
        wait_for(lambda: self.tray_icon() is None, what="the XEmbed icon to leave the tray")
        self.assertEqual([label for _, label in watcher.menu(item)], MENU)
        watcher.click(item, "Quit", answer_expected=False)
        self.assertEqual(app.wait(timeout=60 * patience()), 0)
        self.assert_no_gtk_complaints()

    # A real host: the system tray of xfce4-panel, which shows both kinds, shows the one item.
    @desktop(tray_host=False)
    def test_the_xfce_panel_shows_the_item_and_drives_it(self):
        icon_x, icon_y = self.start_xfce_panel()
        app = self.start_app(app_test.ARGS.app, tray=False)
        window = self.main_window()
        # Out of the panel's way: without a window manager the window sits over it at 0,0.
        self.desktop.run("xdotool", "windowmove", window, "0", "200")
        wait_for(lambda: self.window_top(window) >= 200, what="the window to move")
        wait_for(lambda: self.panel_items(), what="the item to register with the panel")

        def panel_menu(keys, done):
            # Keys that reach the menu before it holds the keyboard are lost, and a newly
            # registered item may not be drawn yet: the menu is opened again then.
            for attempt in range(3):
                self.desktop.click(icon_x, icon_y, button=3)
                try:
                    # The tray plugin runs in the panel's plugin wrapper, whose window the menu is.
                    wait_for(lambda: [w for kind in ("POPUP_MENU", "DROPDOWN_MENU")
                                      for w in self.desktop.visible_of_type("wrapper-2.0", kind)],
                             timeout=10, what="the panel's menu")
                    self.desktop.key(*keys, "Return")
                    wait_for(done, timeout=10, what="the menu item's effect")
                    return
                except AssertionError:
                    if attempt == 2:
                        raise
                    self.desktop.key("Escape")

        # The panel's menu is the item's dbusmenu: Show Orvanto, Hide, Quit.
        panel_menu(["Down", "Down"], lambda: self.main_window() is None)
        # A left click on the icon is the item's Activate: the window comes back.
        for attempt in range(3):
            self.desktop.click(icon_x, icon_y)
            try:
                self.wait_shown()
                break
            except AssertionError:
                if attempt == 2:
                    raise
        # No second icon: nothing of the program's is embedded anywhere, as an XEmbed icon would be.
        nested = [line for line in self.desktop.tree().splitlines()
                  if f'("{IDENTIFIER}"' in line and not line.startswith("     0x")]
        self.assertEqual(nested, [])

        panel_menu(["Up"], lambda: app.poll() is not None)
        self.assertEqual(app.wait(timeout=60 * patience()), 0)
        self.assert_no_gtk_complaints()

    def window_top(self, window):
        out = self.desktop.run("xdotool", "getwindowgeometry", "--shell", window)
        return int(dict(line.split("=", 1) for line in out.split())["Y"])

    def panel_items(self):
        connection = self.bus()
        try:
            reply = connection.call_sync(WATCHER_NAME, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                                         "Get", GLib.Variant("(ss)", (WATCHER_NAME, "RegisteredStatusNotifierItems")),
                                         GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 20000, None)
            return reply.unpack()[0]
        finally:
            connection.close_sync(None)

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--automation-app", required=True)
    parser.add_argument("--tooltip-recorder", required=True)
    app_test.ARGS, rest = parser.parse_known_args()
    missing = missing_tools() + [tool for tool in ("xfce4-panel",) if shutil.which(tool) is None]
    if "Xvfb" in missing:
        print("skipped: Xvfb is not installed", file=sys.stderr)
        return SKIP
    if missing:
        print(f"missing tools: {', '.join(missing)}", file=sys.stderr)
        return 1
    # Only the tests of this file, not the ones it inherits with the desktop harness.
    names = sorted(name for name in vars(StatusNotifierTest) if name.startswith("test_"))
    suite = unittest.TestSuite(StatusNotifierTest(name) for name in names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
