"""A throw-away X desktop for driving the real application: Xvfb, a session bus, a tray host,
and the few X operations the tests need (xdotool, xwininfo, xprop and one client message)."""

import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77


def missing_tools():
    return [tool for tool in ("Xvfb", "xdotool", "xwininfo", "xprop", "trayer", "openbox", "dbus-daemon",
                              "WebKitWebDriver")
            if shutil.which(tool) is None]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def patience():
    """How much longer than on an idle machine a wait may take now: the run queue per core."""
    return max(1.0, os.getloadavg()[0] / (os.cpu_count() or 1))


def wait_for(predicate, timeout=15.0, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout * patience()
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def stop_processes(processes):
    """Ends the processes, the last started first: SIGTERM, then SIGKILL after a while."""
    for process in reversed(processes):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        for stream in (process.stdout, process.stderr):
            if stream:
                stream.close()


class Desktop:
    """Xvfb on a display of its own, a session bus and trayer; stopped by their pids."""

    def __init__(self):
        self.processes = []
        self.home = tempfile.mkdtemp(prefix="orvanto-shell-")
        self.env = dict(os.environ)
        for key in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "WEBKIT_INSPECTOR_SERVER"):
            self.env.pop(key, None)
        for name in ("data", "config", "cache", "runtime"):
            os.makedirs(os.path.join(self.home, name), mode=0o700)
        self.env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "runtime"),
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            # Software rendering: Xvfb has no GPU, and the web process must not try one.
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        })

    def start(self, tray_host=True, window_manager=False):
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24",
                                 "-nolisten", "tcp"], pass_fds=(write_end,), env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        self.processes.append(xvfb)
        with os.fdopen(read_end) as display_pipe:
            display = display_pipe.readline().strip()
        if not display:
            raise RuntimeError("Xvfb did not report a display")
        self.env["DISPLAY"] = ":" + display

        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                               env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.processes.append(bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()

        if window_manager:
            self.start_window_manager()
        if tray_host:
            self.start_tray_host()
        return self

    def start_tray_host(self, attempts=3):
        # Under heavy load a trayer has now and then not shown its panel within the wait, while a
        # fresh one did at once: ask again rather than fail the whole desktop test.
        for attempt in range(1, attempts + 1):
            self.tray_host = self.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                         "--width", "96", "--height", "32", "--SetDockType", "false",
                                         "--SetPartialStrut", "false"])
            try:
                wait_for(lambda: self.tray_host.poll() is not None or self.tray_host_ready(), what="the tray host")
                if self.tray_host_ready():
                    return
            except AssertionError:
                if attempt == attempts:
                    raise
            if attempt == attempts:
                raise AssertionError(f"the tray host exited with {self.tray_host.returncode}")
            if self.tray_host.poll() is None:
                self.stop_tray_host()

    def stop_tray_host(self):
        self.tray_host.terminate()
        self.tray_host.wait(timeout=10)

    def start_window_manager(self):
        """openbox: iconifying, restoring and focusing windows need a window manager."""
        self.spawn(["openbox", "--sm-disable"])
        wait_for(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.run("xprop", "-root", check=False),
                 what="the window manager")

    def spawn(self, argv, env=None, **kwargs):
        process = subprocess.Popen(argv, env=env or self.env, stdout=subprocess.DEVNULL,
                                   stderr=kwargs.pop("stderr", subprocess.DEVNULL), **kwargs)
        self.processes.append(process)
        return process

    def stop(self):
        stop_processes(self.processes)
        shutil.rmtree(self.home, ignore_errors=True)

    # ---- X queries ---------------------------------------------------------------------------

    def run(self, *argv, check=True):
        result = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=20 * patience())
        if check and result.returncode != 0:
            raise AssertionError(f"{argv} failed: {result.stderr.strip()}")
        return result.stdout

    def tree(self):
        # xwininfo walks the tree one request at a time: a window that goes away meanwhile (a tray
        # icon leaving, a menu closing) fails the whole walk with BadWindow or BadDrawable. Such a
        # walk is taken again; any other failure stands.
        for _ in range(10):
            result = subprocess.run(["xwininfo", "-root", "-tree"], env=self.env, capture_output=True, text=True,
                                    timeout=20 * patience())
            if result.returncode == 0:
                return result.stdout
            if not re.search(r"Bad (Window|Drawable)", result.stderr):
                break
        raise AssertionError(f"xwininfo -root -tree failed: {result.stderr.strip()}")

    def tray_host_ready(self):
        return '("panel" "trayer")' in self.tree()

    def tray_icon(self, class_name):
        """(window id, centre x, centre y) of the icon of this class embedded in the tray host, or None."""
        panel = re.search(r'^\s*(0x[0-9a-f]+) .*\("panel" "trayer"\)', self.tree(), re.M)
        if not panel:
            return None
        pattern = re.compile(r'^\s*(0x[0-9a-f]+) .*\("' + re.escape(class_name) + r'" "[^"]*"\)\s+'
                             r'(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)', re.M)
        match = pattern.search(self.run("xwininfo", "-tree", "-id", panel.group(1), check=False))
        if not match:
            return None
        window, width, height, x, y = match.groups()
        return window, int(x) + int(width) // 2, int(y) + int(height) // 2

    def visible_windows(self, name):
        result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(name)}$"],
                                env=self.env, capture_output=True, text=True, timeout=20 * patience())
        return result.stdout.split()

    def wm_state(self, window):
        """"Normal", "Iconic" or "Withdrawn" as the window manager keeps it in WM_STATE (None if unset)."""
        match = re.search(r"window state: (\w+)", self.run("xprop", "-id", window, "WM_STATE", check=False))
        return match.group(1) if match else None

    def active_window(self):
        match = re.search(r"window id # (0x[0-9a-f]+)", self.run("xprop", "-root", "_NET_ACTIVE_WINDOW", check=False))
        return int(match.group(1), 16) if match else None

    def geometry(self, window):
        out = self.run("xdotool", "getwindowgeometry", "--shell", window)
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["WIDTH"]), int(values["HEIGHT"])

    def minimum_size(self, window):
        out = self.run("xprop", "-id", window, "WM_NORMAL_HINTS")
        match = re.search(r"program specified minimum size: (\d+) by (\d+)", out)
        return (int(match.group(1)), int(match.group(2))) if match else None

    def pointer(self):
        out = self.run("xdotool", "getmouselocation", "--shell")
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"])

    def move_pointer(self, x, y):
        # Not "mousemove --sync": Debian's xdotool then waits for the pointer to leave where it
        # was, so a move to where it already is stalls for its own 15 s before giving up.
        self.run("xdotool", "mousemove", str(x), str(y))
        wait_for(lambda: self.pointer() == (x, y), what=f"the pointer at {x},{y}")

    def click(self, x, y, button=1):
        self.move_pointer(x, y)
        self.run("xdotool", "click", str(button))

    def key(self, *keys):
        self.run("xdotool", "key", *keys)

    def visible_of_type(self, class_name, window_type):
        """Mapped windows of this class whose _NET_WM_WINDOW_TYPE is window_type (e.g. POPUP_MENU)."""
        result = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", f"^{re.escape(class_name)}$"],
                                env=self.env, capture_output=True, text=True, timeout=20 * patience())
        return [w for w in result.stdout.split()
                if f"_NET_WM_WINDOW_TYPE_{window_type}" in self.run("xprop", "-id", w, "_NET_WM_WINDOW_TYPE",
                                                                    check=False)]

    def request_close(self, window):
        """What a window manager sends for the close button: WM_DELETE_WINDOW."""
        xlib = ctypes.cdll.LoadLibrary("libX11.so.6")
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XInternAtom.restype = ctypes.c_ulong
        xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        xlib.XFlush.argtypes = [ctypes.c_void_p]
        xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("message", ClientMessage), ("pad", ctypes.c_long * 24)]

        display = xlib.XOpenDisplay(self.env["DISPLAY"].encode())
        if not display:
            raise AssertionError("cannot open the display")
        try:
            event = Event()
            event.message.type = 33  # ClientMessage
            event.message.window = int(window)
            event.message.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
            event.message.format = 32
            event.message.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            event.message.data[1] = 0  # CurrentTime
            xlib.XSendEvent(display, int(window), 0, 0, ctypes.byref(event))
            xlib.XFlush(display)
        finally:
            xlib.XCloseDisplay(display)


class WebDriver:
    """The handful of W3C WebDriver calls the page test makes."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"null").get("value")
        except urllib.error.HTTPError as error:
            detail = error.read().decode(errors="replace")
            raise AssertionError(f"WebDriver {method} {path}: {error.code} {detail}") from None

    def ready(self):
        try:
            return self.call("GET", "/status", timeout=2) is not None
        except (OSError, AssertionError):
            return False

    def start(self):
        value = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {"browserName": "Orvanto"}}})
        self.session = value["sessionId"]

    def navigate(self, url):
        self.call("POST", f"/session/{self.session}/url", {"url": url})

    def url(self):
        return self.call("GET", f"/session/{self.session}/url")

    def execute(self, script, *args):
        return self.call("POST", f"/session/{self.session}/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.call("POST", f"/session/{self.session}/execute/async", {"script": script, "args": list(args)})

    def host(self, method, *args):
        """Calls window.orvantoHost[method](...args) in the page: {"ok": value} or {"error": text}."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const [method, args] = arguments;"
            "window.orvantoHost[method](...args).then("
            "  (value) => done({ok: value === undefined ? null : value}),"
            "  (error) => done({error: error}));", method, list(args))
