"""The real application on a virtual X desktop: its window, its tray icon and menu, quitting with
running streams, and the page driven through WebKitWebDriver over the real host API bridge.

usage: app_test.py --app ORVANTO --automation-app ORVANTO_AUTOMATION --tooltip-recorder LIB --stop-gate LIB
       --notice-probe PROBE
"""

import argparse
import fcntl
import json
import os
import re
import socket
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import SKIP, Desktop, WebDriver, free_port, missing_tools, patience, wait_for  # noqa: E402

ARGS = None
IDENTIFIER = "com.kelmira.zentrova"
SAVE_FAILURE_TITLE = "Changes cannot be saved"
PAGE_URL = "orvanto://localhost/index.html"

# Stands in for ffmpeg: answers the version probe, otherwise notes its pid and reports a block of
# output sent on its progress pipe every second (a session is live while its output moves) until killed.
# With ORVANTO_STAND_IN_QUIET set it sends nothing, as an ffmpeg still connecting to its ingest.
STAND_IN_FFMPEG = """#!/bin/sh
if [ "$1" = "-version" ]; then
  echo "ffmpeg version 6.0-stand-in Copyright (c) the test"
  exit 0
fi
echo $$ >> "$ORVANTO_STAND_IN_PIDS"
if [ -n "$ORVANTO_STAND_IN_QUIET" ]; then
  exec sleep 600
fi
n=0
while :; do
  n=$((n + 1))
  printf 'frame=%d\\nout_time_us=%d\\nprogress=continue\\n' "$n" "$((n * 40000))"
  sleep 1
done
"""


# Prints, as JSON, the label texts of every dialog shown on the desktop of the session bus it runs
# on, one list per dialog. A dialog's text cannot be read from outside but through AT-SPI.
DIALOG_TEXTS = """
import json
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi

def labels(node, depth=0):
    found = []
    if node is None or depth > 12:
        return found
    if node.get_role() == Atspi.Role.LABEL and node.get_name():
        found.append(node.get_name())
    for i in range(node.get_child_count()):
        found += labels(node.get_child_at_index(i), depth + 1)
    return found

dialogs = []
desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    for j in range(app.get_child_count() if app else 0):
        window = app.get_child_at_index(j)
        if window and window.get_role() in (Atspi.Role.ALERT, Atspi.Role.DIALOG):
            dialogs.append(labels(window))
print(json.dumps(dialogs))
"""


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for our purposes: it is no longer streaming.
    with open(f"/proc/{pid}/stat") as status:
        return status.read().split(") ", 1)[1][0] != "Z"


def desktop(**options):
    """The virtual desktop a test wants: Desktop.start's options (a tray host, a window manager)."""
    def mark(test):
        test.desktop_options = options
        return test
    return mark


class DesktopTest(unittest.TestCase):
    def setUp(self):
        options = getattr(getattr(self, self._testMethodName), "desktop_options", {})
        self.desktop = Desktop().start(**options)
        self.addCleanup(self.desktop.stop)
        home = self.desktop.home
        self.tooltips = os.path.join(home, "tooltips.log")
        self.stand_in_pids = os.path.join(home, "ffmpeg.pids")
        bin_dir = os.path.join(home, "bin")
        os.makedirs(bin_dir)
        ffmpeg = os.path.join(bin_dir, "ffmpeg")
        with open(ffmpeg, "w") as script:
            script.write(STAND_IN_FFMPEG)
        os.chmod(ffmpeg, os.stat(ffmpeg).st_mode | stat.S_IXUSR)
        self.video = os.path.join(home, "clip.mp4")
        open(self.video, "wb").close()
        self.desktop.env.update({
            "PATH": bin_dir + os.pathsep + self.desktop.env.get("PATH", "/usr/bin:/bin"),
            "ORVANTO_STAND_IN_PIDS": self.stand_in_pids,
            "ORVANTO_TOOLTIP_LOG": self.tooltips,
        })
        self.sessions_file = os.path.join(home, "data", IDENTIFIER, "sessions.json")
        self.opened_urls = os.path.join(home, "opened.log")
        self.install_url_handler(bin_dir)

    def stand_in_pid_list(self):
        try:
            with open(self.stand_in_pids) as pids:
                return [int(line) for line in pids.read().split()]
        except FileNotFoundError:
            return []

    def install_url_handler(self, bin_dir):
        """Makes a recorder the system handler of the allowed addresses, so nothing is really opened."""
        recorder = os.path.join(bin_dir, "record-url")
        with open(recorder, "w") as script:
            script.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened_urls}"\n')
        os.chmod(recorder, 0o755)
        schemes = ("http", "https", "mailto", "tel")
        applications = os.path.join(self.desktop.home, "data", "applications")
        os.makedirs(applications)
        with open(os.path.join(applications, "record-url.desktop"), "w") as entry:
            entry.write("[Desktop Entry]\nType=Application\nName=Record URL\n"
                        f"Exec={recorder} %u\nMimeType=" + "".join(f"x-scheme-handler/{s};" for s in schemes) + "\n")
        with open(os.path.join(self.desktop.home, "config", "mimeapps.list"), "w") as defaults:
            defaults.write("[Default Applications]\n" +
                           "".join(f"x-scheme-handler/{s}=record-url.desktop\n" for s in schemes))

    def opened(self):
        try:
            with open(self.opened_urls) as log:
                return log.read().splitlines()
        except FileNotFoundError:
            return []

    # ---- helpers -----------------------------------------------------------------------------

    def app_env(self, without_session_bus=False, preload=(), accessible=False, **env):
        env = dict(self.desktop.env, LD_PRELOAD=" ".join([ARGS.tooltip_recorder, *preload]), **env)
        if without_session_bus:
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        if accessible:
            env.pop("NO_AT_BRIDGE", None)
        return env

    def start_app(self, program, tray=True, without_session_bus=False, preload=(), accessible=False, **env):
        self.app_log = os.path.join(self.desktop.home, f"app-{time.monotonic_ns()}.log")
        log = open(self.app_log, "w")
        self.addCleanup(log.close)
        app = self.desktop.spawn([program], env=self.app_env(without_session_bus, preload, accessible, **env),
                                 stderr=log)
        wait_for(self.main_window, timeout=30, what="the window \"main\"")
        if tray:
            wait_for(self.tray_icon, what="the tray icon")
        return app

    def start_again(self, program, **env):
        """A second start of the program: it must hand over to the running one and end with 0."""
        second = self.desktop.spawn([program], env=self.app_env(**env))
        try:
            return second.wait(timeout=20 * patience())
        except subprocess.TimeoutExpired:
            raise AssertionError("the second start kept running beside the first") from None

    def sessions_file_state(self):
        with open(self.sessions_file, "rb") as saved:
            return saved.read(), os.stat(self.sessions_file).st_mtime_ns

    def main_window(self):
        windows = [w for w in self.desktop.visible_windows("Orvanto") if self.desktop.geometry(w)[0] > 100]
        return windows[0] if windows else None

    def main_window_of(self, pid):
        for window in self.desktop.visible_windows("Orvanto"):
            match = re.search(r"= (\d+)", self.desktop.run("xprop", "-id", window, "_NET_WM_PID", check=False))
            if match and int(match.group(1)) == pid and self.desktop.geometry(window)[0] > 100:
                return window
        return None

    def tray_icon(self):
        return self.desktop.tray_icon(IDENTIFIER)

    def last_tooltip(self):
        try:
            with open(self.tooltips, encoding="utf-8") as log:
                lines = log.read().splitlines()
        except FileNotFoundError:
            return None
        return lines[-1] if lines else None

    def menu(self, *keys):
        """Opens the tray menu with a right click and picks an item with the keyboard."""
        _, x, y = self.tray_icon()
        self.desktop.click(x, y, button=3)
        wait_for(lambda: self.desktop.visible_of_type(IDENTIFIER, "POPUP_MENU"), timeout=20, what="the tray menu")
        time.sleep(0.2)
        self.desktop.key(*keys, "Return")

    def wait_hidden(self):
        wait_for(lambda: self.main_window() is None, timeout=5, what="the window to hide")

    def wait_shown(self):
        return wait_for(self.main_window, timeout=5, what="the window to show")

    def quit_and_wait(self, app):
        self.menu("Up")  # from no selection, Up selects the last item: Quit
        return app.wait(timeout=30 * patience())

    # ---- the shipped application -------------------------------------------------------------

    def test_window_tray_and_quit(self):
        # The shipped program has no developer tools: WebKit's inspector variables open nothing.
        inspector_ports = [free_port(), free_port()]
        app = self.start_app(ARGS.app, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector_ports[0]}",
                             WEBKIT_INSPECTOR_HTTP_SERVER=f"127.0.0.1:{inspector_ports[1]}")
        for port in inspector_ports:
            with self.subTest(inspector_port=port), self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
        window = self.main_window()
        self.assertEqual(self.desktop.geometry(window), (1280, 820))
        self.assertEqual(self.desktop.minimum_size(window), (960, 640))
        wait_for(lambda: self.last_tooltip() == "Orvanto", timeout=5, what="the tooltip \"Orvanto\"")

        # The close button only hides the window; the program and its tray stay.
        self.desktop.request_close(window)
        self.wait_hidden()
        self.assertIsNone(app.poll())
        self.assertIsNotNone(self.tray_icon())

        # A left press alone does nothing; its release shows the window.
        _, x, y = self.tray_icon()
        self.desktop.move_pointer(x, y)
        self.desktop.run("xdotool", "mousedown", "1")
        time.sleep(0.7)
        self.assertIsNone(self.main_window())
        self.desktop.run("xdotool", "mouseup", "1")
        self.wait_shown()

        # The menu: Show Orvanto, Hide, Quit.
        self.menu("Down", "Down")
        self.wait_hidden()
        self.menu("Down")
        self.wait_shown()

        # What the program made for itself is the user's alone: sessions, instance socket, web storage.
        data = os.path.join(self.desktop.env["XDG_DATA_HOME"], IDENTIFIER)
        cache = os.path.join(self.desktop.env["XDG_CACHE_HOME"], IDENTIFIER)
        for folder in (data, os.path.join(data, "webview"), cache):
            with self.subTest(folder=folder):
                self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)

        self.assertEqual(self.quit_and_wait(app), 0)
        # Nothing of GTK's own complaints, such as a Gdk-CRITICAL when the tray host embeds the icon.
        with open(self.app_log) as log:
            self.assertEqual([line for line in log if "CRITICAL" in line], [])

    def test_a_second_start_brings_the_running_window_back(self):
        # One stored session; every start runs without a session bus.
        os.makedirs(os.path.dirname(self.sessions_file))
        with open(self.sessions_file, "w") as saved:
            json.dump([{"id": "0b6e3c1e-6d1c-4f6e-9a51-8d1f0c7a2b10", "name": "Kept",
                        "video_source": {"path": self.video, "is_folder": False, "loop_enabled": True},
                        "streams": [{"id": "d1", "platform": "custom", "stream_key": "key-kept",
                                     "rtmp_url": "rtmp://127.0.0.1:1935/live", "bitrate": None,
                                     "orientation": None, "proxy": None}],
                        "status": "Idle", "auto_reconnect": True, "encoder": "x264"}], saved, indent=2)
        app = self.start_app(ARGS.app, without_session_bus=True)
        window = self.main_window()
        self.desktop.request_close(window)
        self.wait_hidden()
        before = self.sessions_file_state()

        self.assertEqual(self.start_again(ARGS.app, without_session_bus=True), 0)
        self.assertEqual(self.wait_shown(), window)
        self.assertIsNone(app.poll())
        self.assertEqual(self.sessions_file_state(), before)
        self.assertEqual(self.quit_and_wait(app), 0)

    def transient_for(self, window):
        match = re.search(r"window id # (0x[0-9a-f]+)",
                          self.desktop.run("xprop", "-id", window, "WM_TRANSIENT_FOR", check=False))
        return int(match.group(1), 16) if match else None

    def answer_quit_question(self, key, over):
        dialog = wait_for(lambda: self.desktop.visible_windows("Quit Orvanto?"), what="the question to quit")
        self.assertEqual(len(dialog), 1)
        self.assertEqual(self.transient_for(dialog[0]), int(over))
        self.desktop.run("xdotool", "windowfocus", "--sync", dialog[0])
        self.desktop.key(key)
        wait_for(lambda: not self.desktop.visible_windows("Quit Orvanto?"), what="the question to close")

    def test_with_no_lock_to_be_had_a_later_start_is_still_handed_over(self):
        folder = os.path.dirname(self.sessions_file)
        os.makedirs(folder)
        lock = os.path.join(folder, "instance.lock")
        if os.geteuid() == 0:
            # Root opens any file: the lock's place holds a folder that cannot be moved aside.
            os.makedirs(lock)
            if subprocess.run(["chattr", "+i", lock], capture_output=True).returncode != 0:
                self.skipTest("chattr +i is not available here")
            self.addCleanup(subprocess.run, ["chattr", "-i", lock], check=False)
        else:
            open(lock, "w").close()
            os.chmod(lock, 0)
        app = self.start_app(ARGS.app)
        self.assertEqual(self.start_again(ARGS.app), 0)
        self.assertIsNone(app.poll())
        self.assertEqual(self.quit_and_wait(app), 0)
        with open(self.app_log) as log:
            said = [line for line in log if line.startswith("Orvanto:")]
        self.assertEqual(len(said), 1, said)
        self.assertIn("cannot be locked against a second instance", said[0])

    # A window manager to iconify and restore, and no tray host.
    @desktop(tray_host=False, window_manager=True)
    def test_without_a_tray_icon_a_close_asks_to_quit_or_keep_running_the_streams(self):
        app, driver, driver_process = self.start_driven_app(tray=False)
        self.addCleanup(lambda: (driver_process.terminate(), driver_process.wait()))
        self.start_one_stream(driver)
        window = self.main_window()

        # Kept running: minimized, the stream goes on. A second close while asked asks no second time.
        self.desktop.request_close(window)
        wait_for(lambda: self.desktop.visible_windows("Quit Orvanto?"), what="the question to quit")
        self.desktop.request_close(window)
        self.answer_quit_question("alt+k", over=window)
        wait_for(lambda: self.desktop.wm_state(window) == "Iconic", timeout=10, what="the window to minimize")
        self.assertIsNone(app.poll())
        self.assertTrue(alive(self.stand_in_pid_list()[0]))

        # A second start restores it, in front and focused.
        self.assertEqual(self.start_again(ARGS.app), 0)
        wait_for(lambda: self.desktop.wm_state(window) == "Normal" and self.main_window() == window,
                 timeout=10, what="the window to come back")
        wait_for(lambda: self.desktop.active_window() == int(window), timeout=10,
                 what="the window to take the focus")

        # Quit: the stream stops with the program.
        self.desktop.request_close(window)
        self.answer_quit_question("alt+q", over=window)
        self.assertEqual(app.wait(timeout=30 * patience()), 0)
        self.assertFalse(alive(self.stand_in_pid_list()[0]))

    @desktop(tray_host=False, window_manager=True)
    def test_without_a_tray_icon_a_close_asks_too_while_a_stream_is_still_connecting(self):
        app, driver, driver_process = self.start_driven_app(tray=False, ORVANTO_STAND_IN_QUIET="1")
        self.addCleanup(lambda: (driver_process.terminate(), driver_process.wait()))
        self.start_one_stream(driver)
        window = self.main_window()
        self.desktop.request_close(window)
        wait_for(lambda: self.desktop.visible_windows("Quit Orvanto?"), what="the question to quit")
        self.assertIsNone(app.poll())
        self.answer_quit_question("alt+q", over=window)
        self.assertEqual(app.wait(timeout=30 * patience()), 0)
        self.assertFalse(alive(self.stand_in_pid_list()[0]))

    @desktop(tray_host=False, window_manager=True)
    def test_without_a_tray_icon_a_close_quits_when_no_stream_runs_and_hides_once_a_tray_shows_it(self):
        app = self.start_app(ARGS.app, tray=False)
        self.desktop.request_close(self.main_window())
        self.assertEqual(app.wait(timeout=30 * patience()), 0)

        app = self.start_app(ARGS.app, tray=False)
        window = self.main_window()
        self.desktop.start_tray_host()
        wait_for(self.tray_icon, what="the tray icon")
        self.desktop.request_close(window)
        self.wait_hidden()
        self.assertNotEqual(self.desktop.wm_state(window), "Iconic")
        self.menu("Down")
        self.wait_shown()
        self.assertEqual(self.quit_and_wait(app), 0)

    @desktop(window_manager=True)
    def test_a_window_hidden_to_a_tray_host_that_goes_away_comes_back_minimized(self):
        app = self.start_app(ARGS.app)
        window = self.main_window()
        self.desktop.request_close(window)
        self.wait_hidden()

        self.desktop.stop_tray_host()
        wait_for(lambda: self.desktop.wm_state(window) == "Iconic", timeout=10, what="the window to come back minimized")
        self.assertEqual(self.start_again(ARGS.app), 0)
        wait_for(lambda: self.desktop.wm_state(window) == "Normal" and self.main_window() == window,
                 timeout=10, what="the window to be restored")
        self.assertIsNone(app.poll())
        app.terminate()

    @desktop(window_manager=True)
    def test_a_second_start_brings_the_window_to_the_current_workspace(self):
        app = self.start_app(ARGS.app)
        window = self.main_window()

        def desktop_of(window):
            return int(self.desktop.run("xdotool", "get_desktop_for_window", window).strip())

        self.assertEqual(desktop_of(window), 0)
        # Shown on another workspace, then hidden to the tray while the user is on a third.
        for workspace, hide in ((1, False), (2, True)):
            with self.subTest(workspace=workspace, hidden=hide):
                if hide:
                    self.desktop.request_close(window)
                    self.wait_hidden()
                self.desktop.run("xdotool", "set_desktop", str(workspace))
                wait_for(lambda: self.desktop.run("xdotool", "get_desktop").strip() == str(workspace),
                         what="the workspace to change")
                self.assertEqual(self.start_again(ARGS.app), 0)
                wait_for(lambda: desktop_of(window) == workspace, timeout=10, what="the window on this workspace")
                wait_for(lambda: self.desktop.active_window() == int(window), timeout=10,
                         what="the window to take the focus")
                self.assertEqual(self.desktop.run("xdotool", "get_desktop").strip(), str(workspace))
        self.assertEqual(self.quit_and_wait(app), 0)

    # ---- the page through the real bridge, and quitting with running streams -----------------

    def dialog_texts(self):
        """The label texts of each dialog shown, one list per dialog (the application must be accessible)."""
        def answered():
            result = subprocess.run(["/usr/bin/python3", "-c", DIALOG_TEXTS], env=self.desktop.env,
                                    capture_output=True, text=True, timeout=30 * patience())
            return [json.loads(result.stdout)] if result.returncode == 0 else None
        return wait_for(answered, what="an answer from the accessibility bus")[0]

    def start_one_stream(self, driver):
        """Creates a looping session with one destination and starts it."""
        created = driver.host("invoke", "create_stream_session", {
            "name": "Running", "videoPath": self.video, "isFolder": False, "loopEnabled": True,
            "streams": [{"id": "d1", "platform": "custom", "stream_key": "key",
                         "rtmp_url": "rtmp://127.0.0.1:1935/live"}]})
        self.assertEqual(driver.host("invoke", "start_stream", {"sessionId": created["ok"]}), {"ok": None})
        wait_for(lambda: len(self.stand_in_pid_list()) == 1, what="the stand-in running")

    def start_driven_app(self, **options):
        inspector = free_port()
        app = self.start_app(ARGS.automation_app, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}", **options)
        port = free_port()
        driver_process = self.desktop.spawn(["WebKitWebDriver", f"--port={port}",
                                             f"--target=127.0.0.1:{inspector}"])
        driver = WebDriver(port)
        wait_for(driver.ready, what="WebKitWebDriver")
        driver.start()
        wait_for(lambda: driver.execute("return document.readyState") == "complete", what="the page")
        return app, driver, driver_process

    def answer_dialog(self, driver, keys, expected, attempts=3):
        # Typed keys race the dialog's own completion on a busy machine: a garbled entry leaves
        # the dialog open (or picks another path), so the dialog is cancelled and asked again.
        answer = None
        for attempt in range(attempts):
            driver.execute(
                "window.pickedPath = undefined;"
                "window.orvantoHost.pickPath({directory: false, title: 'Pick a clip', extensions: ['mp4', 'MKV']})"
                "  .then((path) => { window.pickedPath = {ok: path}; }, (error) => { window.pickedPath = {error}; });")
            dialog = wait_for(lambda: self.desktop.visible_windows("Pick a clip"), what="the open dialog")[0]
            self.desktop.run("xdotool", "windowfocus", "--sync", dialog)
            time.sleep(0.5)
            for key in keys:
                if key == "wait":
                    time.sleep(1.5)
                elif key.startswith("type:"):
                    self.desktop.run("xdotool", "type", "--delay", "30", key[len("type:"):])
                else:
                    self.desktop.key(key)
            try:
                answer = wait_for(lambda: driver.execute("return window.pickedPath ?? null"),
                                  what="the dialog's answer")
            except AssertionError:
                if attempt == attempts - 1:
                    raise
                if self.desktop.visible_windows("Pick a clip"):
                    self.desktop.run("xdotool", "windowfocus", "--sync", dialog)
                    self.desktop.key("Escape")
                    wait_for(lambda: driver.execute("return window.pickedPath ?? null"), what="the cancel")
                continue
            if answer == expected:
                return answer
        return answer

    def test_page_commands_and_quit_with_running_streams(self):
        app, driver, driver_process = self.start_driven_app()
        self.assertEqual(driver.url(), PAGE_URL)
        # The page renders under its content security policy.
        wait_for(lambda: driver.execute("return document.querySelector('.app-shell .sidebar') !== null"),
                 what="the page to render")
        self.assertEqual(driver.execute(
            "return ['invoke', 'pickPath', 'openUrl'].map((name) => typeof window.orvantoHost[name])"),
            ["function"] * 3)

        served = driver.execute_async(
            "const done = arguments[0];"
            "Promise.all(['/index.html', '/no-such-file.js'].map((path) => fetch(path).then("
            "  (r) => [r.status, r.headers.get('content-type')]))).then(done, (e) => done(String(e)));")
        self.assertEqual(served[0], [200, "text/html"])
        self.assertEqual(served[1][0], 404)

        # Key order is read in the page: WebDriver's own answer does not keep it.
        platform_keys = driver.execute_async(
            "const done = arguments[0];"
            "window.orvantoHost.invoke('get_platforms').then((p) => done(Object.keys(p)), (e) => done(e));")
        self.assertEqual(platform_keys, ["custom", "facebook", "instagram", "kick", "tiktok", "twitch", "youtube"])

        refused = [
            (("invoke", "Start_stream", {}), "Command Start_stream not found"),
            (("invoke", "start_stream", {}),
             "invalid args `sessionId` for command `start_stream`: command start_stream missing required key sessionId"),
            (("invoke", "start_stream", {"sessionId": "no-such-id"}), "Session not found"),
            # Arguments that are not an object hold no keys; the name is looked at first.
            (("invoke", "Start_stream", ["no-such-id"]), "Command Start_stream not found"),
            (("invoke", "start_stream", ["no-such-id"]),
             "invalid args `sessionId` for command `start_stream`: command start_stream missing required key sessionId"),
        ]
        for call, error in refused:
            with self.subTest(call=call):
                self.assertEqual(driver.host(*call), {"error": error})
        for url in ("file:///etc/passwd", "javascript:alert(1)", "ftp://127.0.0.1/x", "/etc/passwd"):
            with self.subTest(url=url):
                self.assertIn("error", driver.host("openUrl", url))
        allowed = ["https://127.0.0.1/help", "mailto:help@example.invalid", "tel:+15550100"]
        for url in allowed:
            with self.subTest(url=url):
                self.assertEqual(driver.host("openUrl", url), {"ok": None})
        wait_for(lambda: len(self.opened()) == len(allowed), what="the system handler")
        self.assertEqual(sorted(self.opened()), sorted(allowed))

        # Frames inside the page: none can load a document, and one that needs no loading (srcdoc)
        # runs no script of its own: the page's policy allows only the page's own script files.
        framed = driver.execute_async(
            "const done = arguments[0];"
            "window.addEventListener('message', (e) => { if (e.data && e.data.fromFrame) done(e.data); });"
            "const frame = document.createElement('iframe');"
            "frame.srcdoc = '<script>'"
            "  + 'const report = (answer) => parent.postMessage({fromFrame: true, host: typeof window.orvantoHost,'"
            "  + ' answer}, \"*\");'"
            "  + 'const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvanto;'"
            "  + 'if (!handler) report(\"absent\");'"
            "  + 'else handler.postMessage({kind: \"invoke\", command: \"list_sessions\", args: {}})'"
            "  + '  .then(report, (e) => report(String(e)));'"
            "  + '<' + '/script>';"
            "document.body.appendChild(frame);"
            "setTimeout(() => done('no report'), 10000);")
        self.assertEqual(framed, "no report")

        violations = driver.execute_async(
            "const done = arguments[0]; const seen = [];"
            "document.addEventListener('securitypolicyviolation', (e) => {"
            "  seen.push(e.effectiveDirective); if (seen.length === 2) done(seen); });"
            "for (const src of ['data:text/html,<p>elsewhere</p>', '/index.html']) {"
            "  const frame = document.createElement('iframe'); frame.src = src; document.body.appendChild(frame); }"
            "setTimeout(() => done(seen), 5000);")
        self.assertEqual(violations, ["frame-src", "frame-src"])

        # The view stays on the page: a script's navigation elsewhere, and a click on a link to
        # another origin, which goes to the system's handler instead. The page's own links load.
        opened_before = len(self.opened())
        # A port that no browser refuses on its own; nothing is sent there.
        elsewhere = f"https://127.0.0.1:{free_port()}/elsewhere"
        driver.execute(f"location.href = '{elsewhere}?scripted'")
        driver.execute("location.href = 'data:text/html,<title>elsewhere</title>'")
        driver.execute("window.open('https://127.0.0.1/popup')")
        driver.execute(
            f"const a = document.createElement('a'); a.href = '{elsewhere}'; a.textContent = 'out';"
            "a.id = 'outside-link'; a.style.cssText = 'position:fixed;top:0;left:0;z-index:99999';"
            "document.body.appendChild(a);")
        # A real click of the pointer, as a user makes it.
        left, top = driver.execute("const r = document.getElementById('outside-link').getBoundingClientRect();"
                                   "return [r.left + r.width / 2, r.top + r.height / 2];")
        out = self.desktop.run("xdotool", "getwindowgeometry", "--shell", self.main_window())
        origin = dict(line.split("=", 1) for line in out.split())
        self.desktop.click(int(origin["X"]) + int(left), int(origin["Y"]) + int(top))
        wait_for(lambda: len(self.opened()) == opened_before + 1, what="the link at the system handler")
        self.assertEqual(self.opened()[-1], elsewhere)
        self.assertEqual(driver.url(), PAGE_URL)
        self.assertEqual(driver.execute("return typeof window.orvantoHost"), "object")
        driver.execute("document.getElementById('outside-link').remove(); location.hash = 'help'")
        wait_for(lambda: driver.url() == PAGE_URL + "#help", what="the page's own address")

        # The open dialog: a picked file comes back as its path, a cancelled dialog as null.
        # The folder is typed first and given time to load: the location bar completes names of a
        # folder once loaded, and a completion landing mid-typing would garble the path.
        folder, name = os.path.split(self.video)
        for keys, expected in ((["ctrl+l", "type:" + folder + "/", "wait", "type:" + name, "wait", "Return"],
                                {"ok": self.video}),
                               (["Escape"], {"ok": None})):
            with self.subTest(dialog=keys[-1]):
                self.assertEqual(self.answer_dialog(driver, keys, expected), expected)

        session_ids = []
        for name in ("First", "Second"):
            created = driver.host("invoke", "create_stream_session", {
                "name": name, "videoPath": self.video, "isFolder": False, "loopEnabled": True,
                "streams": [{"id": "d1", "platform": "custom", "stream_key": "key-" + name,
                             "rtmp_url": "rtmp://127.0.0.1:1935/live"}]})
            session_ids.append(created["ok"])
        outcomes = driver.host("invoke", "start_all_streams")["ok"]
        self.assertEqual(sorted(o["id"] for o in outcomes), sorted(session_ids))
        self.assertTrue(all(o["ok"] for o in outcomes), outcomes)
        wait_for(lambda: self.last_tooltip() == "Orvanto \u2014 2 live", timeout=5,
                 what="the tooltip with two live streams")
        # A stand-in records its process id once it runs, which may be after the start returned.
        wait_for(lambda: len(self.stand_in_pid_list()) == 2, what="both stand-ins running")
        ffmpeg_pids = self.stand_in_pid_list()
        self.assertTrue(all(alive(pid) for pid in ffmpeg_pids))

        driver.execute("localStorage.setItem('orvanto.shell-test', 'kept')")

        self.assertEqual(self.quit_and_wait(app), 0)
        self.assertFalse(any(alive(pid) for pid in ffmpeg_pids))
        with open(self.sessions_file) as saved:
            sessions = json.load(saved)
        self.assertEqual(sorted(s["id"] for s in sessions), sorted(session_ids))
        self.assertEqual({json.dumps(s["status"]) for s in sessions}, {'"Idle"'})
        driver_process.terminate()
        driver_process.wait()

        # The next start finds the sessions stopped and the page's storage kept.
        app, driver, _ = self.start_driven_app()
        listed = driver.host("invoke", "list_sessions")["ok"]
        self.assertEqual(sorted((s["id"], s["status"]) for s in listed), sorted((i, "Idle") for i in session_ids))
        self.assertEqual(driver.execute("return localStorage.getItem('orvanto.shell-test')"), "kept")
        self.assertEqual(self.quit_and_wait(app), 0)

    def test_a_failing_save_is_shown_once_in_a_dialog(self):
        app, driver, _ = self.start_driven_app(accessible=True)

        def create(name):
            created = driver.host("invoke", "create_stream_session", {
                "name": name, "videoPath": self.video, "isFolder": False, "loopEnabled": True,
                "streams": [{"id": "d1", "platform": "custom", "stream_key": "key-" + name,
                             "rtmp_url": "rtmp://127.0.0.1:1935/live"}]})
            self.assertIn("ok", created)  # a command answers as ever, saved or not

        def told_on_standard_error():
            with open(self.app_log) as log:
                return [line for line in log if line.startswith("sessions file: changes cannot be saved")]

        def block_the_file():
            # A folder where the file should go: even root cannot replace it with a file.
            if os.path.exists(self.sessions_file):
                os.remove(self.sessions_file)
            os.makedirs(self.sessions_file)

        def told_in_a_dialog():
            dialogs = wait_for(self.dialog_texts, timeout=30, what="a dialog about the failed save")
            self.assertEqual(len(dialogs), 1, dialogs)
            self.assertTrue(any(self.sessions_file in text and "Is a directory" in text for text in dialogs[0]),
                            dialogs)

        block_the_file()
        create("First")
        told_in_a_dialog()
        for window in self.desktop.visible_windows(SAVE_FAILURE_TITLE):
            self.desktop.request_close(window)
        wait_for(lambda: self.dialog_texts() == [], what="the dialog to close")

        # Failing again tells nothing; once saving has worked again, the next failure is told.
        create("Second")
        os.rmdir(self.sessions_file)
        create("Third")
        with open(self.sessions_file) as saved:
            self.assertEqual(sorted(s["name"] for s in json.load(saved)), ["First", "Second", "Third"])
        self.assertEqual(self.dialog_texts(), [])
        block_the_file()
        create("Fourth")
        told_in_a_dialog()
        self.assertEqual(len(told_on_standard_error()), 2, told_on_standard_error())
        os.rmdir(self.sessions_file)
        app.terminate()
        app.wait(timeout=30 * patience())

    def test_a_sessions_file_moved_aside_at_start_up_is_told_in_a_dialog(self):
        # Otherwise the list would just be empty, with nothing to say where the streams went.
        os.makedirs(os.path.dirname(self.sessions_file))
        with open(self.sessions_file, "w") as saved:
            saved.write('[{"id": "half-written"')
        app = self.start_app(ARGS.app, accessible=True)
        folder = os.path.dirname(self.sessions_file)
        copies = [name for name in os.listdir(folder) if name.startswith("sessions.json.damaged-")]
        self.assertEqual(len(copies), 1, copies)
        dialogs = wait_for(self.dialog_texts, timeout=30, what="a dialog about the sessions file")
        self.assertEqual(len(dialogs), 1, dialogs)
        self.assertTrue(any(os.path.join(folder, copies[0]) in text for text in dialogs[0]), dialogs)
        for window in self.desktop.visible_windows("Your saved streams could not be read"):
            self.desktop.request_close(window)
        wait_for(lambda: self.dialog_texts() == [], what="the dialog to close")
        self.assertEqual(self.quit_and_wait(app), 0)

    def test_the_context_menu_is_only_a_text_fields_editing_menu(self):
        app, driver, driver_process = self.start_driven_app()
        self.addCleanup(lambda: (driver_process.terminate(), driver_process.wait()))
        wait_for(lambda: driver.execute("return document.querySelector('.app-shell .sidebar') !== null"),
                 what="the page to render")
        driver.execute(
            "window.contextMenus = 0;"
            "document.addEventListener('contextmenu', () => { window.contextMenus += 1; });"
            "const field = document.createElement('input');"
            "field.id = 'menu-probe'; field.value = 'hello';"
            "field.style = 'position:fixed;left:400px;top:300px;width:200px;height:30px;z-index:100000';"
            "document.body.appendChild(field);")
        window = self.main_window()
        self.assertNotEqual(driver.execute("return document.elementFromPoint(800, 600).tagName"), "INPUT")

        def right_click(x, y):
            self.desktop.run("xdotool", "mousemove", "--window", window, str(x), str(y))
            self.desktop.run("xdotool", "click", "3")

        def menus():
            return self.desktop.visible_of_type(IDENTIFIER, "POPUP_MENU")

        # Elsewhere on the page: the page sees the click, and no menu (Back, Reload...) opens.
        right_click(800, 600)
        wait_for(lambda: driver.execute("return window.contextMenus") == 1, what="the page to see the click")
        with self.assertRaises(AssertionError):
            wait_for(menus, timeout=2, what="a menu")

        # In a text field: the editing menu, whose last item is Select All.
        right_click(450, 315)
        wait_for(menus, timeout=10, what="the editing menu")
        time.sleep(0.2)
        self.desktop.key("Up", "Return")
        wait_for(lambda: driver.execute(
            "const f = document.getElementById('menu-probe'); return [f.selectionStart, f.selectionEnd];") == [0, 5],
            timeout=10, what="Select All")
        self.assertEqual(self.quit_and_wait(app), 0)

    def test_a_start_during_quit_waits_and_starts_afresh(self):
        gate = os.path.join(self.desktop.home, "stop-gate")
        app, driver, driver_process = self.start_driven_app(preload=[ARGS.stop_gate], ORVANTO_STOP_GATE=gate)
        self.start_one_stream(driver)

        # The stop is held until the later start has found the lock taken twice: a start that was
        # handed over would have ended after the first.
        self.menu("Up")  # Quit
        wait_for(lambda: os.path.exists(gate), what="the stop to begin")
        tries = os.path.join(self.desktop.home, "lock-tries")
        later = self.desktop.spawn([ARGS.app], env=self.app_env(preload=[ARGS.stop_gate], ORVANTO_LOCK_LOG=tries))

        def refused_tries():
            try:
                with open(tries) as log:
                    return sum(1 for line in log if line.strip() != "0")
            except FileNotFoundError:
                return 0
        wait_for(lambda: later.poll() is not None or refused_tries() >= 2, timeout=60,
                 what="the later start to try the lock")
        open(gate + ".open", "w").close()
        self.assertIsNone(later.poll(), "the later start was answered by the instance that was ending")
        self.assertEqual(app.wait(timeout=60 * patience()), 0)
        driver_process.terminate()
        driver_process.wait()

        wait_for(lambda: later.poll() is not None or self.main_window_of(later.pid), timeout=30,
                 what="the later start's window")
        self.assertIsNone(later.poll(), "the later start ended without a window")
        wait_for(self.tray_icon, what="the later start's tray icon")
        self.assertEqual(self.quit_and_wait(later), 0)


    # ---- the shell's own dialogs ------------------------------------------------------------

    def test_a_start_that_cannot_hand_over_says_so_in_a_dialog(self):
        # A holder of the lock that never answers: the lock taken here, no socket beside it.
        folder = os.path.dirname(self.sessions_file)
        os.makedirs(folder)
        with open(os.path.join(folder, "instance.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            log_path = os.path.join(self.desktop.home, "silent.log")
            with open(log_path, "w") as log:
                start = self.desktop.spawn([ARGS.app], env=self.app_env(), stderr=log)
            title = "Orvanto is already running but does not answer"
            dialog = wait_for(lambda: start.poll() is not None or self.desktop.visible_windows(title), timeout=60,
                              what="the start to give up")
            self.assertIsNone(start.poll(), "the start ended without a dialog")
            self.desktop.request_close(dialog[0])
            self.assertEqual(start.wait(timeout=20 * patience()), 1)
        with open(log_path) as log:
            lines = log.read().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith(f"Orvanto: {title}: "), lines)

    def test_a_start_on_a_service_folder_says_where_its_page_is_in_a_dialog(self):
        env = self.app_env()
        with open(os.path.join(self.desktop.home, "service.out"), "w") as out:
            service = subprocess.Popen([ARGS.server, "--port", "0"], env=env, stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: (service.poll() is None and service.kill(), service.wait()))
        address_file = os.path.join(env["XDG_RUNTIME_DIR"], "orvanto-server.address")
        wait_for(lambda: os.path.exists(address_file), timeout=30, what="the service's address")
        with open(address_file) as kept:
            address = kept.read().strip()

        log_path = os.path.join(self.desktop.home, "refused.log")
        with open(log_path, "w") as log:
            start = self.desktop.spawn([ARGS.app], env=self.app_env(), stderr=log)
        title = "Orvanto runs as a service for this data folder"
        dialog = wait_for(lambda: start.poll() is not None or self.desktop.visible_windows(title), timeout=60,
                          what="the refusal")
        self.assertIsNone(start.poll(), "the start ended without a dialog")
        self.assertEqual(self.main_window_of(start.pid), None, "a second back end came up")
        self.desktop.request_close(dialog[0])
        self.assertEqual(start.wait(timeout=20 * patience()), 1)
        with open(log_path) as log:
            told = log.read()
        page = address.split("#")[0]
        self.assertIn(f"Orvanto: {title}", told)
        self.assertIn(f"its page is at {page}\n", told)
        self.assertNotIn(address.split("#")[1], told, "the secret went to standard error")
        # The service is untouched and still its folder's holder.
        self.assertIsNone(service.poll())
        service.terminate()
        self.assertEqual(service.wait(timeout=60), 0)

    @desktop(window_manager=True)
    def test_notices_join_in_one_dialog_shown_whatever_the_window(self):
        probe = subprocess.Popen([ARGS.notice_probe], env=self.app_env(), stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (probe.kill(), probe.wait(), probe.stdin.close(), probe.stdout.close()))
        window = wait_for(self.main_window, timeout=30, what="the window")

        def send(line):
            probe.stdin.write(line + "\n")
            probe.stdin.flush()
            self.assertEqual(probe.stdout.readline().strip(), "done")

        def transient_for(dialog):
            match = re.search(r"window id # (0x[0-9a-f]+)",
                              self.desktop.run("xprop", "-id", dialog, "WM_TRANSIENT_FOR", check=False))
            return int(match.group(1), 16) if match else None

        # Sent from a thread that is not the main one; a second notice joins the first's dialog.
        send("notice Saving failed|first reason")
        dialog = wait_for(lambda: self.desktop.visible_windows("Saving failed"), what="the notice")
        self.assertEqual(transient_for(dialog[0]), int(window))
        send("notice Saving failed again|second reason")
        wait_for(lambda: self.desktop.visible_windows("Saving failed again") == dialog, what="the notice joined")
        self.assertEqual(self.desktop.visible_windows("Saving failed"), [])
        self.desktop.request_close(dialog[0])
        wait_for(lambda: not self.desktop.visible_windows("Saving failed again"), what="the notice to close")

        for state, hidden in (("hide", lambda: self.main_window() is None),
                              ("minimize", lambda: self.desktop.wm_state(window) == "Iconic")):
            with self.subTest(window=state):
                send(state)
                wait_for(hidden, timeout=10, what=f"the window to {state}")
                send(f"notice While the window is away|{state}")
                shown = wait_for(lambda: self.desktop.visible_windows("While the window is away"),
                                 what="the notice over an absent window")
                self.desktop.request_close(shown[0])
                wait_for(lambda: not self.desktop.visible_windows("While the window is away"),
                         what="the notice to close")
                send("show")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--automation-app", required=True)
    parser.add_argument("--tooltip-recorder", required=True)
    parser.add_argument("--stop-gate", required=True)
    parser.add_argument("--notice-probe", required=True)
    parser.add_argument("--server", required=True)
    ARGS, rest = parser.parse_known_args()
    missing = missing_tools()
    if "Xvfb" in missing:
        print("skipped: Xvfb is not installed", file=sys.stderr)
        return SKIP
    if missing:
        print(f"missing tools: {', '.join(missing)}", file=sys.stderr)
        return 1
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
