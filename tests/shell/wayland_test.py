"""The real application on a Wayland display with no X server beside it (weston's headless
backend) and no StatusNotifierWatcher when it starts: it offers no XEmbed icon, which cannot
exist there (making one is a Gtk-CRITICAL, which G_DEBUG=fatal-criticals turns into an abort), and
a watcher that comes later takes its item and quits it.

usage: wayland_test.py --app ORVANTO
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import SKIP, patience, stop_processes  # noqa: E402
from sni_watcher import Watcher, bus_names, wait_for  # noqa: E402

ARGS = None
HEADLESS_BACKEND = "headless-backend.so"
SOCKET = "orvanto-wayland"


def headless_backend_missing():
    if shutil.which("weston") is None:
        return True
    return not any(os.path.exists(os.path.join(folder, HEADLESS_BACKEND))
                   for folder in ("/usr/lib/x86_64-linux-gnu/libweston-10", "/usr/lib/x86_64-linux-gnu/libweston-11",
                                  "/usr/lib/x86_64-linux-gnu/libweston-12", "/usr/lib/x86_64-linux-gnu/libweston-13"))


class WaylandDisplay:
    """weston on a headless output and a session bus; stopped by their pids."""

    def __init__(self):
        self.processes = []
        self.home = tempfile.mkdtemp(prefix="orvanto-wayland-")
        self.env = {key: value for key, value in os.environ.items()
                    if key not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                                   "GDK_BACKEND", "WEBKIT_INSPECTOR_SERVER", "XAUTHORITY")}
        for name in ("data", "config", "cache", "runtime"):
            os.makedirs(os.path.join(self.home, name), mode=0o700)
        self.runtime = os.path.join(self.home, "runtime")
        self.env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_RUNTIME_DIR": self.runtime,
            "NO_AT_BRIDGE": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        })

    def start(self):
        self.log = open(os.path.join(self.home, "weston.log"), "w")
        # No --xwayland: nothing answers on X11 here.
        self.processes.append(subprocess.Popen(
            ["weston", "--backend=" + HEADLESS_BACKEND, "--socket=" + SOCKET, "--idle-time=0"],
            env=self.env, stdout=self.log, stderr=subprocess.STDOUT))
        wait_for(lambda: os.path.exists(os.path.join(self.runtime, SOCKET)) or self.processes[0].poll() is not None,
                 what="weston's socket")
        if self.processes[0].poll() is not None:
            raise AssertionError("weston did not start: " + self.read("weston.log"))
        self.env["WAYLAND_DISPLAY"] = SOCKET
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                               env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.processes.append(bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        return self

    def read(self, name):
        with open(os.path.join(self.home, name), errors="replace") as file:
            return file.read()

    def bus_names(self):
        return bus_names(self.env["DBUS_SESSION_BUS_ADDRESS"])

    def stop(self):
        stop_processes(self.processes)
        self.log.close()
        shutil.rmtree(self.home, ignore_errors=True)


class WaylandTest(unittest.TestCase):
    def setUp(self):
        self.display = WaylandDisplay().start()
        self.addCleanup(self.display.stop)

    def test_without_x11_or_a_watcher_no_xembed_icon_is_made_and_a_later_watcher_takes_the_item(self):
        env = self.display.env
        with open(os.path.join(self.display.home, "app.log"), "w") as log:
            app = subprocess.Popen([ARGS.app], env=env, stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: app.poll() is not None or (app.kill(), app.wait()))

        # The item's own name is on the bus once the tray is made; its look for a watcher found none.
        item_name = f"org.kde.StatusNotifierItem-{app.pid}-1"
        wait_for(lambda: app.poll() is not None or item_name in self.display.bus_names(), timeout=60,
                 what="the tray item's name")
        self.assertIsNone(app.poll(), "the program ended: " + self.display.read("app.log"))

        # It went on running past that answer: it registers with a watcher that comes now.
        watcher = Watcher(self.display.env["DBUS_SESSION_BUS_ADDRESS"], host=True)
        self.addCleanup(watcher.stop)
        wait_for(lambda: app.poll() is not None or watcher.items, timeout=60, what="the item to register")
        self.assertIsNone(app.poll(), "the program ended: " + self.display.read("app.log"))
        item = watcher.wait_for_item()
        self.assertEqual(item[0], item_name)

        watcher.click(item, "Quit", answer_expected=False)
        self.assertEqual(app.wait(timeout=60 * patience()), 0)
        # weston's headless output has no seat, which GDK complains about: that is the display's.
        complaints = [line for line in self.display.read("app.log").splitlines()
                      if "CRITICAL" in line and "GDK_IS_SEAT" not in line]
        self.assertEqual(complaints, [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    ARGS, rest = parser.parse_known_args()
    if headless_backend_missing():
        print("skipped: weston with its headless backend is not installed", file=sys.stderr)
        return SKIP
    if shutil.which("dbus-daemon") is None:
        print("missing tools: dbus-daemon", file=sys.stderr)
        return 1
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
