"""The tray icon as a StatusNotifierItem: read, clicked and quit by a watcher of the test's own on
the desktop's session bus, with the XEmbed icon under trayer while no watcher takes the item.

usage: status_notifier_test.py --app ORVANTO --automation-app ORVANTO_AUTOMATION --tooltip-recorder LIB
"""

import argparse
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_test  # noqa: E402
from app_test import IDENTIFIER, alive, desktop  # noqa: E402
from desktop import SKIP, missing_tools  # noqa: E402
from sni_watcher import Watcher, wait_for  # noqa: E402

MENU = ["Show Orvanto", "Hide", "Quit"]


class StatusNotifierTest(app_test.DesktopTest):
    def start_watcher(self, host=True):
        watcher = Watcher(self.desktop.env["DBUS_SESSION_BUS_ADDRESS"], host=host)
        self.addCleanup(watcher.stop)
        return watcher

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
        self.assertEqual(app.wait(timeout=60), 0)
        self.assertFalse(alive(ffmpeg_pid))
        with open(self.sessions_file) as saved:
            self.assertEqual([s["status"] for s in json.load(saved)], ["Idle"])
        driver_process.terminate()
        driver_process.wait()
        with open(self.app_log) as log:
            self.assertEqual([line for line in log if "CRITICAL" in line], [])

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
        self.assertEqual(app.wait(timeout=60), 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--automation-app", required=True)
    parser.add_argument("--tooltip-recorder", required=True)
    app_test.ARGS, rest = parser.parse_known_args()
    missing = missing_tools()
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
