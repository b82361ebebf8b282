"""The tray tooltip while real streams run: the real ffmpeg sends a real clip to nginx-rtmp on
loopback. The StatusNotifierItem's tooltip is read as a tray host reads it, its ToolTip property
over D-Bus; the XEmbed icon's as GTK is given it (its tooltip window is on no accessibility tree,
and its X name is the program's). Once the streams are started the page asks for nothing more,
as a page whose timers a hidden window holds back: the tooltip must follow the streams alone.

usage: live_tooltip_test.py --app ORVANTO --automation-app ORVANTO_AUTOMATION --tooltip-recorder LIB
"""

import argparse
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_test  # noqa: E402
import ingest  # noqa: E402
from desktop import SKIP, missing_tools, patience, wait_for  # noqa: E402
from sni_watcher import Watcher  # noqa: E402

LIVE = "Orvanto \u2014 2 live"
IDLE = "Orvanto"

class LiveTooltipTest(app_test.DesktopTest):
    def setUp(self):
        super().setUp()
        self.ingest = ingest.NginxRtmp()
        self.addCleanup(self.ingest.stop)
        ingest.make_clip(self.video)

    def start_streaming_app(self, **options):
        # The real ffmpeg, not the desktop tests' stand-in.
        path = os.pathsep.join(p for p in self.desktop.env["PATH"].split(os.pathsep)
                               if p != os.path.join(self.desktop.home, "bin"))
        app, driver, driver_process = self.start_driven_app(PATH=path, **options)
        self.addCleanup(lambda: (driver_process.terminate(), driver_process.wait()))
        return app, driver

    def start_two_streams(self, driver):
        for name in ("First", "Second"):
            created = driver.host("invoke", "create_stream_session", {
                "name": name, "videoPath": self.video, "isFolder": False, "loopEnabled": True,
                "streams": [{"id": "d1", "platform": "custom", "stream_key": "key-" + name,
                             "rtmp_url": self.ingest.application_url}]})
            self.assertEqual(driver.host("invoke", "start_stream", {"sessionId": created["ok"]}), {"ok": None})

    def assert_streaming(self, driver):
        # Only once the tooltip was read: this list refreshes it too.
        sessions = driver.host("invoke", "list_sessions")["ok"]
        self.assertEqual([s["status"] for s in sessions], ["Streaming", "Streaming"],
                         self.ingest.error_log()[-2000:])

    def stop_all(self, driver):
        outcomes = driver.host("invoke", "stop_all_streams")["ok"]
        self.assertEqual([o["ok"] for o in outcomes], [True, True], outcomes)

    def stop_polling(self, driver):
        driver.execute("for (let id = 1; id < 100000; id++) clearInterval(id);")

    def test_the_items_tooltip_counts_the_streams_once_they_stream(self):
        watcher = Watcher(self.desktop.env["DBUS_SESSION_BUS_ADDRESS"])
        self.addCleanup(watcher.stop)
        app, driver = self.start_streaming_app(tray=False)
        item = watcher.wait_for_item()

        def tooltip():
            return watcher.properties(item)["ToolTip"][2]

        self.assertEqual(tooltip(), IDLE)
        self.stop_polling(driver)
        self.start_two_streams(driver)
        wait_for(lambda: tooltip() == LIVE, timeout=60, what=f"the tooltip {LIVE!r}")
        self.assert_streaming(driver)

        self.stop_all(driver)
        wait_for(lambda: tooltip() == IDLE, timeout=20, what=f"the tooltip {IDLE!r}")
        watcher.click(item, "Quit", answer_expected=False)
        self.assertEqual(app.wait(timeout=60 * patience()), 0)

    def test_the_xembed_icons_tooltip_counts_the_streams_once_they_stream(self):
        app, driver = self.start_streaming_app()
        wait_for(lambda: self.last_tooltip() == IDLE, what=f"the tooltip {IDLE!r}")
        self.stop_polling(driver)
        self.start_two_streams(driver)
        wait_for(lambda: self.last_tooltip() == LIVE, timeout=60, what=f"the tooltip {LIVE!r}")
        self.assert_streaming(driver)

        self.stop_all(driver)
        wait_for(lambda: self.last_tooltip() == IDLE, timeout=20, what=f"the tooltip {IDLE!r}")
        self.assertEqual(self.quit_and_wait(app), 0)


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
    if not ingest.available():
        missing.append("nginx with its RTMP module, ffmpeg")
    if missing:
        print(f"missing tools: {', '.join(missing)}", file=sys.stderr)
        return 1
    names = sorted(name for name in vars(LiveTooltipTest) if name.startswith("test_"))
    suite = unittest.TestSuite(LiveTooltipTest(name) for name in names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
