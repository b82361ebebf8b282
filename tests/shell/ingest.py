"""A real RTMP ingest for the desktop tests: Debian's nginx with its RTMP module on a free
loopback port, stopped by its pid; and a short real clip made by ffmpeg for it to receive."""

import os
import socket
import subprocess
import tempfile
import time

from desktop import free_port, patience, stop_processes

NGINX = "/usr/sbin/nginx"
RTMP_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"
FFMPEG = "/usr/bin/ffmpeg"


def available():
    return all(os.path.exists(path) for path in (NGINX, RTMP_MODULE, FFMPEG))


def make_clip(path, seconds=4):
    """A small H.264/AAC clip: enough for ffmpeg to loop and stream in real time."""
    subprocess.run([FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=440", "-t", str(seconds), "-c:v", "libx264",
                    "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", path],
                   check=True, timeout=60 * patience())


class NginxRtmp:
    """One application "live"; application_url is where a stream goes."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="orvanto-nginx-")
        self.process = None
        # Another process may take the free port before nginx binds it; try a few.
        for _ in range(3):
            self.port = free_port()
            self._write_config()
            self.process = subprocess.Popen([NGINX, "-p", self.folder, "-e", self._path("error.log"),
                                             "-c", self._path("nginx.conf")],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self._accepts():
                return
            stop_processes([self.process])
        raise RuntimeError("nginx did not start: " + self.error_log())

    @property
    def application_url(self):
        return f"rtmp://127.0.0.1:{self.port}/live"

    def _path(self, name):
        return os.path.join(self.folder, name)

    def _write_config(self):
        with open(self._path("nginx.conf"), "w") as config:
            config.write(f"load_module {RTMP_MODULE};\ndaemon off;\nmaster_process off;\nworker_processes 1;\n"
                         f"error_log {self._path('error.log')} info;\npid {self._path('nginx.pid')};\n"
                         "events { worker_connections 128; }\n"
                         f"rtmp {{ server {{ listen 127.0.0.1:{self.port};\n"
                         "  application live { live on; } } }\n")

    def _accepts(self):
        deadline = time.monotonic() + 10 * patience()
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.1)
        return False

    def error_log(self):
        try:
            with open(self._path("error.log")) as log:
                return log.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.process:
            stop_processes([self.process])
