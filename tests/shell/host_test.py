"""The web-view host with real chromium: the page under its policy, the IPC
entry and its refusals, answers after a reload, storage across restarts,
the browser's and the renderer's failures, the test hooks."""
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from automation import CHROMIUM, HARNESS, Display, Shell, descendants, need, temp_data_dir, wait_until  # noqa: E402



def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for our purposes.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid) as f:
            return f.read()
    except OSError:
        return ""


class HostTest(unittest.TestCase):
    def setUp(self):
        need(HARNESS and os.path.exists(HARNESS), "the shell harness")
        need(os.access(CHROMIUM, os.X_OK), "chromium")
        self.data = temp_data_dir()
        self.shells = []

    def tearDown(self):
        for s in self.shells:
            s.close()
        shutil.rmtree(self.data, ignore_errors=True)

    def start(self, **kw):
        s = Shell.start(HARNESS, self.data, **kw)
        self.shells.append(s)
        return s

    def stderr_of(self, shell):
        shell.proc.wait(timeout=60)
        return shell.proc.stderr.read()

    def test_page_runs_under_the_composed_policy(self):
        s = self.start()
        self.assertTrue(s.wait_for("window.entryRan === true"))
        got = s.eval("(async () => ({inline: window.inlineRan === true, evalRefused: window.evalRefused,"
                     " secure: isSecureContext, origin: location.origin, wasm: await window.wasmCompiled}))()")
        self.assertEqual(got, {"inline": False, "evalRefused": True, "secure": True,
                               "origin": "https://app.brindle.invalid", "wasm": True})
        # The style sheet and the icon came through the interception too.
        self.assertEqual(s.eval("getComputedStyle(document.body).backgroundColor"), "rgb(17, 20, 23)")
        self.assertEqual(s.eval("fetch('/icons/icon.png').then(r => r.headers.get('content-type'))"), "image/png")
        # A route of the pages gets the main page; the binding global is gone.
        self.assertIn("Brindle test page", s.eval("fetch('/guilds/x').then(r => r.text())"))
        self.assertEqual(s.eval("typeof brindleIpc"), "undefined")
        self.assertEqual(s.eval("Object.isFrozen(__brindle)"), True)
        # The app origin's start document replaced itself: the window's history
        # is the app page, after the window's first document when that one
        # had committed before the start document was asked for.
        path, length = s.eval("[location.pathname, history.length]")
        self.assertEqual(path, "/")
        self.assertIn(length, (1, 2))

    def test_invoke_resolves_and_rejects(self):
        s = self.start()
        info = s.eval("__brindle.invoke('app_info', {})")
        self.assertEqual(info["version"], "0.1.3")
        self.assertTrue(info["webview2_version"].startswith("Chrome/"))
        self.assertEqual(s.eval("__brindle.invoke('fail', {}).then(() => 'resolved', e => e)"),
                         {"code": "bad_request", "detail": "refused on purpose"})
        self.assertEqual(s.eval("__brindle.invoke('echo', {a: [1, 'é', null]})"), {"a": [1, "é", None]})
        self.assertEqual(s.eval("__brindle.invoke('nope', {}).catch(e => e)"), "Command nope not allowed by ACL")

    def test_a_large_call_arrives_whole(self):
        s = self.start()
        # Past the pieces, in pairs of UTF-16 units (each character
        # outside the basic plane is two), shifted by one so that in one of
        # the calls a cut falls inside a pair; the other calls are plain.
        # One evaluation a call: each has the automation's whole time bound,
        # which four calls of megabytes together can pass on a busy machine.
        got = []
        for lead, body in [('""', '"\\u{1F600}"'), ('"a"', '"\\u{1F600}"'), ('""', '"é"'), ('""', '"x"')]:
            got.append(s.eval(r"""(async () => {
              const text = %s + %s.repeat(1536 * 1024) + "end";
              const r = await __brindle.invoke("echo", {text});
              return [text.length, r.text === text];
            })()""" % (lead, body)))
        # A whole one right after the pieces: nothing is left held.
        got.append(s.eval("__brindle.invoke('echo', {small: 1})"))
        self.assertEqual(got[:4], [[3 * 1024 * 1024 + 3, True], [3 * 1024 * 1024 + 4, True],
                                   [1536 * 1024 + 3, True], [1536 * 1024 + 3, True]])
        self.assertEqual(got[4], {"small": 1})
        self.assertEqual(s.exit(), 0)
        self.assertNotIn("piece dropped", self.stderr_of(s))

    def test_a_text_kept_in_parts_arrives_whole_and_the_calls_made_meanwhile_follow_it(self):
        s = self.start()
        # Parts whose cuts fall inside pairs and across the pieces,
        # escapes among them, nested in an array beside plain values; the
        # calls made while it streams arrive after it, unmixed.
        got = s.eval(r"""(async () => {
          const P = Symbol.for("brindle.textParts");
          const parts = ["a\u{1F600}".repeat(300 * 1024), "\"quoted\"\n", "x" + "\u{1F600}".repeat(700 * 1024), "é".repeat(5)];
          const text = parts.join("");
          const parted = {[P]: parts, length: text.length, toJSON: () => text};
          const order = [];
          const big = __brindle.invoke("echo", {files: [{name: "n", bytes: parted}], skip: undefined, n: 5})
            .then((r) => { order.push("big"); return r; });
          const small = __brindle.invoke("echo", {small: 1}).then((r) => { order.push("small"); return r; });
          const [b, sm] = await Promise.all([big, small]);
          return [b.files[0].bytes === text, b.files[0].name, "skip" in b, b.n, sm, order];
        })()""")
        self.assertEqual(got, [True, "n", False, 5, {"small": 1}, ["big", "small"]])
        self.assertEqual(s.exit(), 0)
        self.assertNotIn("piece dropped", self.stderr_of(s))

    def test_malformed_calls_are_refused_before_the_handler(self):
        s = self.start()
        cases = {
            "__brindle.invoke(5, {})": "the call's cmd is not a string",
            "__brindle.invoke('echo', [1])": "the call's args is not an object",
            "__brindle.invoke('echo', 'x')": "the call's args is not an object",
            "__brindle.invoke('echo', null)": "the call's args is not an object",
        }
        for expr, err in cases.items():
            with self.subTest(expr=expr):
                # echo would have answered its arguments.
                self.assertEqual(s.eval(expr + ".then(v => ['resolved', v], e => e)"), err)

    def test_calls_from_a_frame_or_the_shell_world_are_dropped(self):
        s = self.start()
        no_answer = "new Promise(r => setTimeout(() => r('no answer'), 1500))"
        got = s.eval("(async () => { const f = document.createElement('iframe'); document.body.append(f);"
                     " for (let i = 0; i < 100 && !f.contentWindow.__brindle; ++i) await new Promise(r => setTimeout(r, 50));"
                     " const w = f.contentWindow; const send = w.brindleIpc;"
                     " if (typeof send === 'function') send(JSON.stringify({id: 1, cmd: 'app_info', args: {}}));"
                     " const inv = w.__brindle ? w.__brindle.invoke('app_info', {}) : null;"
                     " return [typeof send, inv ? await Promise.race([inv, " + no_answer + "]) : 'no bridge'];"
                     "})()")
        # The bridge ran in the frame too and took its binding; its call is dropped.
        self.assertEqual(got, ["undefined", "no answer"])
        self.assertEqual(s.eval("typeof brindleIpc", world="shell"), "function")
        s.eval("brindleIpc(JSON.stringify({id: 1, cmd: 'app_info', args: {}}))", world="shell")
        # The main world still works after the refusals.
        self.assertEqual(s.eval("__brindle.invoke('echo', {x: 1})"), {"x": 1})
        self.assertEqual(s.exit(), 0)
        err = self.stderr_of(s)
        self.assertGreaterEqual(err.count("ipc call from another context dropped"), 1, err)
        self.assertNotIn("app.brindle.invalid", err)  # the scheme only

    def test_an_answer_for_a_reloaded_page_is_not_delivered(self):
        s = self.start()
        s.eval("__brindle.invoke('slow', {ms: 3000}); true")
        s.eval("location.reload(); true")
        s.wait_for("window.entryRan === true && document.readyState === 'complete'")
        # The new page's first call has the same id as the old one's.
        got = s.eval("__brindle.invoke('slow', {ms: 6000})")
        self.assertEqual(got, "late-6000")

    def test_local_storage_survives_a_restart_where_the_import_looks(self):
        s = self.start()
        s.eval("localStorage.setItem('brindle.test', 'kept'); true")
        self.assertEqual(s.exit(), 0)
        self.assertTrue(os.path.isdir(os.path.join(self.data, "webview2", "EBWebView", "Default", "Local Storage")))
        s2 = self.start()
        self.assertEqual(s2.eval("localStorage.getItem('brindle.test')"), "kept")

    def test_chromium_listens_on_no_port(self):
        s = self.start()
        pids = [s.info()["browser_pid"]] + descendants(s.info()["browser_pid"])
        out = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True).stdout
        for pid in pids:
            self.assertNotIn("pid=%d," % pid, out)

    def test_a_killed_browser_ends_the_shell_with_the_error_line(self):
        s = self.start()
        os.kill(s.info()["browser_pid"], signal.SIGKILL)
        self.assertEqual(s.proc.wait(timeout=60), 0)
        err = s.proc.stderr.read()
        self.assertIn("web view process failed", err)
        self.assertIn("kind=signal", err)
        self.assertIn("code=9", err)

    def test_a_killed_renderer_reloads_the_page_once(self):
        s = self.start()
        s.wait_for("window.entryRan === true")
        s.eval("window.marker = 1; true")
        browser = s.info()["browser_pid"]
        renderers = [p for p in descendants(browser) if "--type=renderer" in cmdline(p)
                     and "--extension-process" not in cmdline(p)]
        self.assertTrue(renderers)
        for p in renderers:
            os.kill(p, signal.SIGKILL)
        # The page comes back, fresh.
        self.assertTrue(s.wait_for("window.entryRan === true && window.marker === undefined"))
        self.assertEqual(s.eval("__brindle.invoke('echo', {})"), {})
        self.assertEqual(s.exit(), 0)
        err = self.stderr_of(s)
        self.assertEqual(err.count("kind=renderer"), 1, err)

    def test_a_killed_shell_leaves_no_chromium(self):
        s = self.start()
        browser = s.info()["browser_pid"]
        family = [browser] + descendants(browser)
        s.proc.kill()
        s.proc.wait()
        self.assertTrue(wait_until(lambda: not any(alive(p) for p in family)), "chromium outlived the shell")

    def test_a_missing_browser_takes_the_not_found_road(self):
        env = dict(os.environ, BRINDLE_CHROMIUM=os.path.join(self.data, "no-such-chromium"))
        p = subprocess.run([HARNESS, "--data", self.data, "--headless"], env=env, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(p.returncode, 3)
        self.assertIn("web view not found", p.stderr)

    def test_a_screenshot_in_a_real_window(self):
        need(shutil.which("Xvfb") and shutil.which("openbox"), "Xvfb and openbox")
        with Display() as d:
            s = Shell.start(HARNESS, self.data, headless=False, env=d.env())
            self.shells.append(s)
            png = s.screenshot()
            self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
            self.assertGreater(len(png), 100)
            self.assertEqual(s.exit(), 0)

    def test_the_main_window_answers_and_obeys(self):
        need(shutil.which("Xvfb") and shutil.which("openbox"), "Xvfb and openbox")
        with Display() as d:
            s = Shell.start(HARNESS, self.data, headless=False, env=d.env())
            self.shells.append(s)
            state = s.eval("__brindle.invoke('win', {action: 'state'})")
            self.assertEqual((state["maximized"], state["minimized"], state["fullscreen"]), (False, False, False))
            self.assertGreater(state["rect"]["width"], 0)
            # The window manager takes its time to carry a request out.
            s.eval("window.shellWindow = []; addEventListener('shell-window', e => shellWindow.push(e.detail)); true")
            s.eval("__brindle.invoke('win', {action: 'maximize'})")
            s.wait_for("__brindle.invoke('win', {action: 'state'}).then(s => s.maximized)")
            # The page hears of each state; its report of the first is read
            # after the resize, so a restore sent at once could overtake it.
            s.wait_for("shellWindow.some(d => d.maximized === true)")
            s.eval("__brindle.invoke('win', {action: 'restore'})")
            s.wait_for("__brindle.invoke('win', {action: 'state'}).then(s => !s.maximized)")
            s.wait_for("shellWindow.some(d => d.maximized === false)")
            # The window manager's attention hint, on and off (openbox drops it
            # from the active window at once, so the window is minimised first).
            s.eval("__brindle.invoke('win', {action: 'minimize'})")
            s.wait_for("__brindle.invoke('win', {action: 'state'}).then(s => s.minimized)")
            s.eval("__brindle.invoke('win', {action: 'urgent'})")
            s.wait_for("__brindle.invoke('win', {action: 'state'}).then(s => s.urgent === true)")
            s.eval("__brindle.invoke('win', {action: 'calm'})")
            s.wait_for("__brindle.invoke('win', {action: 'state'}).then(s => s.urgent === false)")
            s.eval("__brindle.invoke('win', {action: 'restore'})")
            s.wait_for("__brindle.invoke('win', {action: 'state'}).then(s => !s.minimized)")
            s.eval("__brindle.invoke('win', {action: 'zoom'})")
            self.assertEqual(s.eval("document.documentElement.style.zoom"), "1.5")
            # New documents start zoomed.
            s.eval("location.reload(); true")
            s.wait_for("window.entryRan === true")
            self.assertEqual(s.wait_for("document.documentElement.style.zoom"), "1.5")
            self.assertEqual(s.exit(), 0)

    def test_the_page_stays_on_its_own_origin(self):
        home = os.path.join(self.data, "home")
        os.makedirs(home)
        s = self.start(env=dict(os.environ, HOME=home))
        s.wait_for("window.entryRan === true")
        s.eval("window.marker = 1; location.href = 'https://chat.example.org/'; true")
        time.sleep(1)
        self.assertEqual(s.eval("[location.origin, window.marker]"), ["https://app.brindle.invalid", 1])
        # New windows: a web link goes to the confirm, anything else is dropped; none stays open.
        s.eval("window.open('https://chat.example.org/invite/abc'); true")
        s.eval("window.open('data:text/html,<p>x'); true")
        # The data window asks for nothing and is closed after its 2 s wait.
        # A download is refused.
        s.eval("const a = document.createElement('a'); a.href = '/assets/style.css'; a.download = 'x.css';"
               " document.body.append(a); a.click(); true")
        time.sleep(5)
        self.assertEqual(s.eval("window.marker"), 1)
        files = [os.path.join(r, f) for r, _, fs in os.walk(home) for f in fs if not r.startswith(os.path.join(home, "."))]
        self.assertEqual([f for f in files if "css" in f], [])
        self.assertEqual(s.exit(), 0)
        err = self.stderr_of(s)
        self.assertIn("navigation blocked scheme=https", err)
        self.assertIn("new window routed to the confirm scheme=https", err)
        self.assertIn("external link: https://chat.example.org/invite/abc", err)
        # Chromium keeps a data URL out of a top-level window: it asks for no
        # document, and is closed after its wait.
        self.assertIn("new window dropped scheme=", err)
        self.assertNotIn("chat.example.org", err.replace("external link: https://chat.example.org/invite/abc", ""))

    def test_a_window_rectangle_is_taken_exactly(self):
        need(shutil.which("Xvfb") and shutil.which("openbox"), "Xvfb and openbox")
        with Display() as d:
            s = Shell.start(HARNESS, self.data, headless=False, env=d.env(), extra_args=("--rect", "10,20,1300,900"))
            self.shells.append(s)
            state = s.wait_for("__brindle.invoke('win', {action: 'state'})"
                               ".then(s => s.rect.width === 1300 && s.rect.height === 900 && s)")
            self.assertEqual(state["rect"], {"x": 10, "y": 20, "width": 1300, "height": 900})
            self.assertEqual(s.exit(), 0)

    def start_call(self, s):
        """A call begins; the close hold reaches the shell's world a few
        protocol calls after the command's answer, so wait for it there."""
        s.eval("__brindle.invoke('call', {active: true})")
        deadline = time.monotonic() + 30
        while s.eval("globalThis.__brindleHold === true", world="shell") is not True:
            self.assertLess(time.monotonic(), deadline, "the close hold never reached the shell's world")
            time.sleep(0.05)

    def window_close(self, display):
        """The window manager's close, as the close box gives it."""
        subprocess.run(["wmctrl", "-c", "Brindle test page"], env=display.env(), check=True)

    def windows(self, display):
        return subprocess.run(["wmctrl", "-l"], env=display.env(), capture_output=True, text=True).stdout

    def test_closing_outside_a_call_ends_the_application(self):
        need(shutil.which("Xvfb") and shutil.which("openbox") and shutil.which("wmctrl"), "Xvfb, openbox and wmctrl")
        with Display() as d:
            s = Shell.start(HARNESS, self.data, headless=False, env=d.env())
            self.shells.append(s)
            s.wait_for("window.entryRan === true")
            self.window_close(d)
            self.assertEqual(s.proc.wait(timeout=30), 0)
            err = s.proc.stderr.read()
            self.assertNotIn("web view process failed", err)
            self.assertNotIn("asking", err)

    def test_closing_during_a_call_asks_the_page_and_the_watchdog_closes(self):
        need(shutil.which("Xvfb") and shutil.which("openbox") and shutil.which("wmctrl"), "Xvfb, openbox and wmctrl")
        with Display() as d:
            s = Shell.start(HARNESS, self.data, headless=False, env=d.env())
            self.shells.append(s)
            s.eval("window.asked = 0; addEventListener('shell-close-requested', () => asked++); true")
            self.start_call(s)
            self.window_close(d)
            # Never acknowledged: closed by the watchdog (the page is not
            # read meanwhile: under load the watchdog may come first).
            self.assertEqual(s.proc.wait(timeout=30), 0)
            err = s.proc.stderr.read()
            self.assertIn("close requested during a call: asking", err)
            self.assertIn("close question never shown: closing", err)
            with open(os.path.join(self.data, "shell.json")) as f:
                self.assertIn('"window":', f.read())  # saved at the close
            self.assertNotIn("Brindle test page", self.windows(d))

    def test_closing_during_a_call_stays_when_the_page_acknowledges(self):
        need(shutil.which("Xvfb") and shutil.which("openbox") and shutil.which("wmctrl"), "Xvfb, openbox and wmctrl")
        with Display() as d:
            s = Shell.start(HARNESS, self.data, headless=False, env=d.env())
            self.shells.append(s)
            s.eval("window.asked = 0; addEventListener('shell-close-requested',"
                   " () => { asked++; __brindle.invoke('ack', {}); }); true")
            self.start_call(s)
            self.window_close(d)
            s.wait_for("window.asked === 1")
            time.sleep(4.5)
            self.assertEqual(s.eval("window.asked"), 1)
            self.assertIn("Brindle test page", self.windows(d))
            # No dialog of chromium's own is left: the only window is the page's.
            self.assertEqual(len([l for l in self.windows(d).splitlines() if l.strip()]), 1, self.windows(d))
            # The call ends: the next close just closes.
            s.eval("__brindle.invoke('call', {active: false})")
            self.window_close(d)
            self.assertEqual(s.proc.wait(timeout=30), 0)
            self.assertNotIn("close question never shown", s.proc.stderr.read())


if __name__ == "__main__":
    unittest.main(verbosity=2)
