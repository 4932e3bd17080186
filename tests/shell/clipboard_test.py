"""clipboard_read_text in the real window under a window manager: the
clipboard's text set by xclip reaches the page only while chromium's window
is the active one, and the page's own clipboard reading stays refused."""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from automation import CHROMIUM, HARNESS, Display, Shell, need, temp_data_dir, wait_until  # noqa: E402

READ = "__brindle.invoke('clipboard_read_text', {}).then(v => ({ok: v}), e => ({err: e}))"


class ClipboardTest(unittest.TestCase):
    def setUp(self):
        need(HARNESS and os.path.exists(HARNESS), "the shell harness")
        need(os.access(CHROMIUM, os.X_OK), "chromium")
        for tool in ("Xvfb", "openbox", "xdotool", "xclip", "xprop", "xmessage"):
            need(shutil.which(tool), tool)
        self.data = temp_data_dir()
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                p.wait()
        shutil.rmtree(self.data, ignore_errors=True)

    def own(self, display, content, target):
        """An xclip owning the clipboard with one target; waits until it serves."""
        path = os.path.join(self.data, "clip")
        with open(path, "wb") as f:
            f.write(content)
        p = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", path],
                             env=display.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        served = wait_until(lambda: subprocess.run(["xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"],
                                                   env=display.env(), capture_output=True).returncode == 0)
        self.assertTrue(served)
        return p

    def active(self, display):
        out = subprocess.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], env=display.env(), capture_output=True,
                             text=True).stdout
        return int(out.split("#")[-1].strip().split(",")[0], 16) if "#" in out else 0

    def test_only_the_active_window_reads_the_clipboard(self):
        with Display() as d:
            s = Shell.start(HARNESS, self.data, headless=False, env=d.env())
            try:
                s.wait_for("document.hasFocus()")
                browser = wait_until(lambda: self.active(d))
                owner = self.own(d, "abc\u00e9 \U0001F600".encode(), "UTF8_STRING")
                self.assertEqual(s.eval(READ), {"ok": "abc\u00e9 \U0001F600"})
                owner.terminate()
                owner.wait()
                self.own(d, b"\x89PNG\r\n\x1a\n", "image/png")
                self.assertEqual(s.eval(READ), {"ok": ""})

                # The page cannot read it by itself: the permission is denied.
                self.assertTrue(s.eval("navigator.clipboard.readText().then(() => 'read', e => 'refused ' + e.name)")
                                .startswith("refused"))

                # Another program in front: refused, and the clipboard is not
                # asked (its owner would see a request for the targets).
                other = subprocess.Popen(["xmessage", "-name", "other", "in front"], env=d.env(),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.procs.append(other)
                self.assertTrue(wait_until(lambda: self.active(d) not in (0, browser)))
                self.assertEqual(s.eval(READ), {"err": "not_foreground"})
                other.terminate()
                other.wait()
            finally:
                s.close()


if __name__ == "__main__":
    unittest.main()
