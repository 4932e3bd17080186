"""The program's own title bar and close question in the real shell, under a
window manager: the desktop's caption stands in for the bar's buttons, the
window manager's maximise reaches the bar, and a close during a call is
asked in the page (the shell's watchdog waits for the answer)."""
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from automation import CHROMIUM, HARNESS, Display, Shell, need, temp_data_dir, window_titled  # noqa: E402

READY = "!!document.querySelector('[data-testid=\"app-ready\"]')"
# The shell closes anyway when the page does not answer its question within 3.2 s.
WATCHDOG_S = 3.2


class TitleBarInTheShell(unittest.TestCase):
    def setUp(self):
        need(HARNESS and os.path.exists(HARNESS), "the shell harness")
        need(os.access(CHROMIUM, os.X_OK), "chromium")
        for tool in ("Xvfb", "openbox", "wmctrl", "xdotool", "xprop"):
            need(shutil.which(tool), tool)
        self.data = temp_data_dir()

    def tearDown(self):
        shutil.rmtree(self.data, ignore_errors=True)

    def windows(self, display):
        out = subprocess.run(["wmctrl", "-l"], env=display.env(), capture_output=True, text=True).stdout
        return [line for line in out.splitlines() if line.endswith(" Brindle")]

    def start(self, display):
        shell = Shell.start(HARNESS, self.data, headless=False, env=display.env(), extra_args=["--app-pages"])
        shell.wait_for(READY)
        return shell

    def test_the_desktop_caption_replaces_the_bar_buttons_and_its_maximise_and_minimise_reach_the_window(self):
        with Display() as d, self.start(d) as shell:
            shell.wait_for("document.querySelector('[data-testid=\"titlebar\"]').dataset.systemCaption === 'true'")
            left = shell.eval("document.querySelectorAll('.titlebar-button, [data-testid=\"titlebar-drag\"]').length")
            self.assertEqual(left, 0)
            win = window_titled(d, " Brindle")
            subprocess.run(["wmctrl", "-i", "-r", win, "-b", "add,maximized_vert,maximized_horz"], env=d.env(), check=True)
            shell.wait_for("document.querySelector('[data-testid=\"titlebar\"]').dataset.maximized === 'true'")
            subprocess.run(["wmctrl", "-i", "-r", win, "-b", "remove,maximized_vert,maximized_horz"], env=d.env(), check=True)
            shell.wait_for("document.querySelector('[data-testid=\"titlebar\"]').dataset.maximized === 'false'")
            # minimised from the desktop, then brought back
            subprocess.run(["xdotool", "windowminimize", win], env=d.env(), check=True)
            self.assertTrue(self.until(lambda: "_NET_WM_STATE_HIDDEN" in self.net_state(d, win)), self.net_state(d, win))
            subprocess.run(["wmctrl", "-i", "-a", win], env=d.env(), check=True)
            self.assertTrue(self.until(lambda: "_NET_WM_STATE_HIDDEN" not in self.net_state(d, win)), self.net_state(d, win))
            shell.wait_for("document.querySelector('[data-testid=\"titlebar\"]').dataset.maximized === 'false'")

    def net_state(self, display, win):
        return subprocess.run(["xprop", "-id", win, "_NET_WM_STATE"], env=display.env(), capture_output=True, text=True).stdout

    def until(self, cond, bound=15.0):
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            if cond():
                return True
            time.sleep(0.1)
        return cond()

    def test_a_close_during_a_call_asks_stay_outlives_the_watchdog_and_quit_closes(self):
        with Display() as d, self.start(d) as shell:
            shell.eval("__brindle.invoke('set_call_active', {active: true}).then(() => true)")
            win = window_titled(d, " Brindle")
            subprocess.run(["wmctrl", "-i", "-c", win], env=d.env(), check=True)
            shell.wait_for("!!document.querySelector('[data-testid=\"close-call-dialog\"]')")
            shell.eval("document.querySelector('[data-testid=\"close-call-stay\"]').click(), true")
            shell.wait_for("!document.querySelector('[data-testid=\"close-call-dialog\"]')")
            time.sleep(WATCHDOG_S + 1.5)
            self.assertEqual(len(self.windows(d)), 1, "the window closed under the question")
            self.assertIsNone(shell.proc.poll())
            subprocess.run(["wmctrl", "-i", "-c", win], env=d.env(), check=True)
            shell.wait_for("!!document.querySelector('[data-testid=\"close-call-dialog\"]')")
            try:
                shell.eval("document.querySelector('[data-testid=\"close-call-quit\"]').click(), true")
            except Exception:
                pass  # the window may go before the answer
            deadline = time.monotonic() + 30
            while self.windows(d) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(self.windows(d), [])


if __name__ == "__main__":
    unittest.main()
