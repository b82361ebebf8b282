"""The program as a package installed it: `orvanto` found on the search path starts on a virtual X
desktop, shows its window and its tray icon, and quits from the tray menu with exit code 0.

usage: installed_app_test.py
"""

import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import Desktop, missing_tools, patience, wait_for  # noqa: E402

IDENTIFIER = "com.kelmira.zentrova"


class InstalledAppTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop().start()
        self.addCleanup(self.desktop.stop)
        # Only the system's folders: the program must be the installed one.
        self.desktop.env["PATH"] = "/usr/bin:/bin"

    def main_window(self):
        windows = [w for w in self.desktop.visible_windows("Orvanto") if self.desktop.geometry(w)[0] > 100]
        return windows[0] if windows else None

    def test_the_installed_program_shows_its_window(self):
        program = shutil.which("orvanto", path=self.desktop.env["PATH"])
        self.assertEqual(program, "/usr/bin/orvanto")
        log_path = os.path.join(self.desktop.home, "orvanto.log")
        with open(log_path, "w") as log:
            app = self.desktop.spawn([program], stderr=log)
        window = wait_for(self.main_window, timeout=30, what="the window \"main\"")
        self.assertEqual(self.desktop.geometry(window), (1280, 820))
        _, x, y = wait_for(lambda: self.desktop.tray_icon(IDENTIFIER), what="the tray icon")
        self.assertTrue(os.path.isdir(os.path.join(self.desktop.home, "data", IDENTIFIER)))

        self.desktop.click(x, y, button=3)
        wait_for(lambda: self.desktop.visible_of_type(IDENTIFIER, "POPUP_MENU"), timeout=20, what="the tray menu")
        time.sleep(0.2)
        self.desktop.key("Up", "Return")  # from no selection, Up selects the last item: Quit
        self.assertEqual(app.wait(timeout=30 * patience()), 0)
        with open(log_path) as log:
            self.assertEqual([line for line in log if "CRITICAL" in line], [])


def main():
    missing = missing_tools()
    if missing:
        print(f"missing tools: {', '.join(missing)}", file=sys.stderr)
        return 1
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[1:], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
