#!/usr/bin/env python3
"""What the desktop application costs while nothing happens.

Starts the real application under Xvfb (with trayer as its tray host, a session bus and a private
home) in three configurations: no sessions (the Dashboard shown), 20 stopped sessions (the Streams
page shown) and the same 20 with 3 of them streaming to a local nginx-rtmp (the Streams page
shown). For each it measures, over a window, the CPU time of the application and all its
descendant processes (WebKit's web and network processes; ffmpeg is counted apart) as a share of
one core, with the window shown and then hidden through the tray menu, and their total
proportional memory (PSS) at the end of each window. Each figure is the median of the runs; each
run starts the application afresh.

usage: idle_bench.py [--app build/src/app/orvanto] [--seconds 60] [--runs 3] [--settle 10]
                     [--configs empty,stopped,streaming] [--verbose]
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "shell"))
from desktop import Desktop, free_port, wait_for  # noqa: E402

IDENTIFIER = "com.kelmira.zentrova"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
NGINX = "/usr/sbin/nginx"
RTMP_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"


# ---- processes ---------------------------------------------------------------------------------

def read_stat(pid):
    """(parent pid, name, utime + stime in ticks) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[1]), name, int(fields[11]) + int(fields[12])


def family(root):
    """{pid: (name, cpu ticks)} of root and every process below it."""
    stats = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = read_stat(int(entry))
            if stat:
                stats[int(entry)] = stat
    members, frontier = {}, [root]
    while frontier:
        pid = frontier.pop()
        if pid in stats and pid not in members:
            members[pid] = stats[pid][1:]
            frontier.extend(p for p, s in stats.items() if s[0] == pid)
    return members


def memory_kib(pid):
    """(PSS, USS) of a process in KiB: its proportional share, and the pages it alone holds."""
    pss = uss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                    uss += int(line.split()[1])
    except OSError:
        pass
    return pss, uss


def kind(name):
    if name == "ffmpeg":
        return "ffmpeg"
    if "WebProcess" in name or name.startswith("WebKitWeb"):
        return "web"
    if "Network" in name:
        return "network"
    return "app" if name.startswith("orvanto") else "other"


def measure(app_pid, seconds):
    """CPU share of one core per kind of process over the window, and PSS and USS (MiB) at its end."""
    before = family(app_pid)
    start = time.monotonic()
    time.sleep(seconds)
    after = family(app_pid)
    elapsed = time.monotonic() - start
    cpu, pss, uss = {}, {}, {}
    for pid, (name, ticks) in after.items():
        used = ticks - before.get(pid, (name, 0))[1]
        k = kind(name)
        cpu[k] = cpu.get(k, 0.0) + used / CLOCK_TICKS / elapsed * 100
        if k != "ffmpeg":
            p, u = memory_kib(pid)
            pss[k] = pss.get(k, 0.0) + p / 1024
            uss[k] = uss.get(k, 0.0) + u / 1024
    return cpu, pss, uss


# ---- the peers and the sessions ----------------------------------------------------------------

def make_clip(folder):
    clip = os.path.join(folder, "clip.mp4")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=size=320x240:rate=30:duration=10", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=44100:duration=10", "-c:v", "libx264", "-preset",
                    "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-y", clip], check=True)
    return clip


def start_nginx(folder):
    port = free_port()
    config = os.path.join(folder, "nginx.conf")
    with open(config, "w") as f:
        f.write(f"load_module {RTMP_MODULE};\ndaemon off;\nmaster_process off;\nworker_processes 1;\n"
                f"error_log {folder}/nginx-error.log info;\npid {folder}/nginx.pid;\n"
                "events { worker_connections 128; }\n"
                f"rtmp {{\n  server {{\n    listen 127.0.0.1:{port};\n    application live {{\n"
                "      live on;\n    }\n  }\n}\n")
    process = subprocess.Popen([NGINX, "-p", folder, "-e", f"{folder}/nginx-error.log", "-c", config],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    def accepts():
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", port)) == 0
    wait_for(accepts, timeout=10, what="nginx")
    return process, f"rtmp://127.0.0.1:{port}/live"


def write_sessions(data_home, count, clip, ingest):
    folder = os.path.join(data_home, IDENTIFIER)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    sessions = [{
        "id": f"00000000-0000-4000-8000-{i:012d}",
        "name": f"Bench stream {i:02d}",
        "video_source": {"path": clip, "is_folder": False, "loop_enabled": True},
        "streams": [{"id": f"d{i}", "platform": "custom", "stream_key": f"bench-{i}", "rtmp_url": ingest,
                     "bitrate": 800, "orientation": "landscape", "proxy": None}],
        "status": "Idle",
        "auto_reconnect": True,
        "encoder": "x264",
    } for i in range(count)]
    with open(os.path.join(folder, "sessions.json"), "w") as f:
        json.dump(sessions, f, indent=2)


# ---- the application on the desktop ------------------------------------------------------------

class App:
    def __init__(self, desktop, program):
        self.desktop = desktop
        self.log = open(os.path.join(desktop.home, f"app-{time.monotonic_ns()}.log"), "w")
        self.process = desktop.spawn([program], stderr=self.log)
        wait_for(self.window, timeout=60, what='the window "main"')
        wait_for(lambda: desktop.tray_icon(IDENTIFIER), timeout=30, what="the tray icon")

    def window(self):
        found = [w for w in self.desktop.visible_windows("Orvanto") if self.desktop.geometry(w)[0] > 100]
        return found[0] if found else None

    def menu(self, *keys):
        _, x, y = self.desktop.tray_icon(IDENTIFIER)
        self.desktop.click(x, y, button=3)
        wait_for(lambda: self.desktop.visible_of_type(IDENTIFIER, "POPUP_MENU"), timeout=10, what="the tray menu")
        time.sleep(0.3)
        self.desktop.key(*keys, "Return")

    def hide(self):
        self.menu("Down", "Down")  # Show Orvanto, Hide, Quit
        wait_for(lambda: self.window() is None, timeout=10, what="the window to hide")

    def click_in_window(self, x, y):
        window = self.window()
        self.desktop.run("xdotool", "mousemove", "--sync", "--window", window, str(x), str(y))
        self.desktop.run("xdotool", "click", "1")

    def open_streams_page(self):
        # The sidebar's second entry: 32 px padding, the 32 px brand, 32 px gap, then 50 px rows 8 px apart.
        self.click_in_window(130, 179)
        time.sleep(1.0)

    def ffmpeg_count(self):
        return sum(1 for name, _ in family(self.process.pid).values() if name == "ffmpeg")

    def start_first_cards(self, count):
        """Starts the first cards with the keyboard: from the focused "Streams" entry, Tab goes over
        Settings, Analytics, Help, the page's scrolling region, Start All and + New Stream (Stop All
        is disabled), then each card's pencil, Delete, Logs, Duplicate, Edit and Start; Start turns
        into Stop in place."""
        tabs = 12
        for n in range(count):
            for _ in range(tabs):
                self.desktop.key("Tab")
                time.sleep(0.05)
            self.desktop.key("Return")
            wait_for(lambda: self.ffmpeg_count() >= n + 1, timeout=20, what=f"ffmpeg number {n + 1}")
            time.sleep(0.5)
            tabs = 6

    def quit(self):
        self.menu("Up")
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


CONFIGS = {
    "empty": {"sessions": 0, "streaming": 0, "page": "dashboard"},
    "stopped": {"sessions": 20, "streaming": 0, "page": "streams"},
    "streaming": {"sessions": 20, "streaming": 3, "page": "streams"},
}


def one_run(program, config, seconds, settle, clip, ingest, verbose):
    desktop = Desktop()
    # As users run it: WebKit picks its own compositing mode.
    for key in ("WEBKIT_DISABLE_COMPOSITING_MODE", "LIBGL_ALWAYS_SOFTWARE"):
        desktop.env.pop(key, None)
    desktop.env.update({k: v for k, v in os.environ.items() if k.startswith("WEBKIT_") and k != "WEBKIT_INSPECTOR_SERVER"})
    try:
        desktop.start()
        write_sessions(desktop.env["XDG_DATA_HOME"], config["sessions"], clip, ingest)
        app = App(desktop, program)
        try:
            time.sleep(3)
            if config["page"] == "streams":
                app.open_streams_page()
            if config["streaming"]:
                app.start_first_cards(config["streaming"])
            time.sleep(settle)
            shown = measure(app.process.pid, seconds)
            app.hide()
            time.sleep(settle)
            hidden = measure(app.process.pid, seconds)
            streaming = app.ffmpeg_count()
            if streaming != config["streaming"]:
                raise RuntimeError(f"{streaming} ffmpeg processes instead of {config['streaming']}")
        finally:
            app.quit()
        if verbose:
            for window, figures in (("shown", shown), ("hidden", hidden)):
                print(f"    {window:<6} cpu {fmt(figures[0])}  pss {fmt(figures[1])}  uss {fmt(figures[2])}", flush=True)
        return {"shown": shown, "hidden": hidden}
    finally:
        desktop.stop()


def fmt(figures):
    return " ".join(f"{k} {v:.2f}" for k, v in sorted(figures.items()))


def total(figures):
    return sum(v for k, v in figures.items() if k != "ffmpeg")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", default=os.path.join(ROOT, "build", "src", "app", "orvanto"))
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--settle", type=float, default=10, help="seconds after each change before measuring")
    parser.add_argument("--configs", default="empty,stopped,streaming")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    for tool in ("Xvfb", "xdotool", "xwininfo", "xprop", "trayer", "dbus-daemon", "ffmpeg", NGINX):
        if shutil.which(tool) is None:
            sys.exit(f"missing: {tool}")
    work = tempfile.mkdtemp(prefix="orvanto-idle-")
    nginx = None
    try:
        clip = make_clip(work)
        nginx, ingest = start_nginx(work)
        with open("/proc/loadavg") as f:
            load_before = f.read().split()[0]
        print(f"application {args.app}; {args.seconds:g} s a window, median of {args.runs} run(s); "
              f"load average {load_before} at the start")
        print("CPU: % of one core (application + web + network processes; ffmpeg apart). PSS, USS: MiB.")
        print(f"{'configuration':<34}{'window':<8}{'cpu':>7}{'app':>7}{'web':>7}{'net':>7}"
              f"{'pss':>8}{'app':>7}{'web':>7}{'net':>7}{'uss':>8}{'ffmpeg cpu':>12}")
        for name in args.configs.split(","):
            config = CONFIGS[name]
            runs = []
            for run in range(args.runs):
                if args.verbose:
                    print(f"  {name} run {run + 1}", flush=True)
                runs.append(one_run(args.app, config, args.seconds, args.settle, clip, ingest, args.verbose))
            label = f"{name} ({config['sessions']}, {config['streaming']} live, {config['page']})"
            for window in ("shown", "hidden"):
                cpu = [r[window][0] for r in runs]
                pss = [r[window][1] for r in runs]
                uss = [r[window][2] for r in runs]
                med = lambda values: statistics.median(values)  # noqa: E731
                part = lambda figures, k: med([f.get(k, 0.0) for f in figures])  # noqa: E731
                print(f"{label:<34}{window:<8}{med([total(c) for c in cpu]):>7.2f}{part(cpu, 'app'):>7.2f}"
                      f"{part(cpu, 'web'):>7.2f}{part(cpu, 'network'):>7.2f}{med([total(p) for p in pss]):>8.1f}"
                      f"{part(pss, 'app'):>7.1f}{part(pss, 'web'):>7.1f}{part(pss, 'network'):>7.1f}"
                      f"{med([total(u) for u in uss]):>8.1f}"
                      f"{part(cpu, 'ffmpeg'):>12.2f}", flush=True)
                label = ""
        with open("/proc/loadavg") as f:
            print(f"load average {f.read().split()[0]} at the end")
    finally:
        if nginx:
            nginx.terminate()
            nginx.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
