#!/usr/bin/python3
"""The desktop program as a process: each case runs a hard link of the
program in a fresh folder of its own (so it has its own `data`), with TMPDIR
an empty folder of the case, and checks the output lines, the exit code and
what the data folder holds. The forget runs answer their question with
xdotool on a private X display.

Environment: BRINDLE_PROGRAM, CORE_DRIVER, TEST_INSTANCE, SOURCE_DIR.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = os.environ["BRINDLE_PROGRAM"]
CORE_DRIVER = os.environ["CORE_DRIVER"]
TEST_INSTANCE = os.environ["TEST_INSTANCE"]
SOURCE_DIR = os.environ["SOURCE_DIR"]
IN_CI = bool(os.environ.get("CI"))
VERSION_LINE = "vellum 0.1.3 (test-hooks false, e2ee true)"
USAGE = "usage: Brindle [--window-rect <x>,<y>,<w>,<h>] [--check-webview2] [--forget-profile] [--version]"

with open(os.path.join(SOURCE_DIR, "src/app/texts/shell_texts.json"), encoding="utf-8") as f:
    TEXTS = json.load(f)["en"]


def text(key, **pairs):
    t = TEXTS[key]
    for k, v in pairs.items():
        t = t.replace("{" + k + "}", v)
    return t


def have(program):
    return shutil.which(program) is not None


def need(test, *programs):
    missing = [p for p in programs if not have(p)]
    if missing:
        if IN_CI:
            test.fail(f"{', '.join(missing)} missing, and CI is set (run scripts/setup)")
        test.skipTest(f"{', '.join(missing)} missing")


class Folder:
    """A case's own folder: the program under `where`, an empty TMPDIR."""

    def __init__(self, root, where="app"):
        self.root = root
        self.tmp = os.path.join(root, "tmp")
        os.makedirs(self.tmp, exist_ok=True)
        self.app = os.path.join(root, where) if not where.startswith("$TMPDIR/") else os.path.join(
            self.tmp, where[len("$TMPDIR/"):])
        os.makedirs(self.app, exist_ok=True)
        self.exe = os.path.join(self.app, "brindle")
        try:
            os.link(PROGRAM, self.exe)
        except OSError:
            shutil.copy2(PROGRAM, self.exe)
        self.data = os.path.join(self.app, "data")
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "LANGUAGE", "LC_ALL",
                                                                    "LC_MESSAGES")}
        self.env.update(TMPDIR=self.tmp, LANG="en_US.UTF-8", BRINDLE_CREDENTIAL_DIR=os.path.join(root, "credentials"),
                        XDG_CONFIG_HOME=os.path.join(root, "config"))

    def run(self, *args, env=None, wrap=(), timeout=120, cwd=None):
        e = dict(self.env)
        e.update(env or {})
        p = subprocess.run(list(wrap) + [self.exe, *args], env=e, cwd=cwd or self.app, capture_output=True, text=True,
                           timeout=timeout)
        return p.returncode, p.stdout, p.stderr

    def start(self, *args, env=None):
        e = dict(self.env)
        e.update(env or {})
        return subprocess.Popen([self.exe, *args], env=e, cwd=self.app, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)


def processes_mentioning(fragment):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if fragment.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


class Base(unittest.TestCase):
    def setUp(self):
        self._root = tempfile.mkdtemp(prefix="brindle-program-")
        self.addCleanup(shutil.rmtree, self._root, True)
        self._n = 0

    def folder(self, where="app"):
        self._n += 1
        return Folder(os.path.join(self._root, str(self._n)), where)


class OneShots(Base):
    def test_version(self):
        for where, cwd_in_tmp in (("app", False), ("$TMPDIR/x", True)):
            with self.subTest(where=where):
                f = self.folder(where)
                rc, out, err = f.run("--version", cwd=f.tmp if cwd_in_tmp else None)
                self.assertEqual((rc, out), (0, VERSION_LINE + "\n"))
                self.assertFalse(os.path.exists(f.data))

    def test_bad_command_lines(self):
        cases = [
            (["--bogus"], "vellum: unknown argument: --bogus"),
            (["--version", "--apply-update"], "vellum: unknown argument: --apply-update"),
            (["--version", "--window-rect", "1,2,0,4"],
             'vellum: bad --window-rect value "1,2,0,4": expected <x>,<y>,<w>,<h> with 1 <= w,h <= 32768'),
            (["--forget-profile", "--forget-profile"], "vellum: --forget-profile given twice"),
        ]
        for args, first in cases:
            with self.subTest(args=args):
                f = self.folder()
                rc, out, err = f.run(*args)
                self.assertEqual(rc, 2)
                self.assertEqual(out, "")
                lines = [l for l in err.splitlines() if not l.startswith("20")]  # log lines begin with their time
                self.assertEqual(lines, [first, USAGE])
                self.assertFalse(os.path.exists(f.data))

    def test_bad_updater_arguments_are_silent(self):
        cases = [["--x"], ["--portable-dir", "rel", "--updates-dir", "/u", "--wait-pid", "1", "--old-version", "0.1.2"],
                 ["--wait-pid", "-1"], []]
        for args in cases:
            with self.subTest(args=args):
                f = self.folder()
                rc, out, err = f.run("--apply-update", *args)
                self.assertEqual((rc, out), (2, ""))
                self.assertNotIn("vellum:", err)
                self.assertIn("updater step: bad arguments", err)
                self.assertFalse(os.path.exists(f.data))

    def test_inherited_webview_variable_is_logged_and_removed(self):
        f = self.folder()
        rc, out, err = f.run("--version", env={"WebView2_AdditionalBrowserArguments": "--x", "WEBVIEW2": "kept"})
        self.assertEqual(rc, 0)
        self.assertIn("ignored inherited WebView2 environment variable name=WebView2_AdditionalBrowserArguments", err)
        self.assertNotIn("name=WEBVIEW2\n", err)

    def test_started_from_a_temp_folder_or_an_opened_zip(self):
        for where, reason in (("$TMPDIR/x", "InTemp"), ("Downloads/temp12_b.zip", "InsideZip"),
                              ("Downloads/TEMP3_Brindle-0.1.3.ZIP/brindle", "InsideZip")):
            with self.subTest(where=where):
                f = self.folder(where)
                rc, out, err = f.run()
                self.assertEqual(rc, 8)
                self.assertIn(f"started from a zip or a Temp folder reason={reason}", err)
                self.assertIn(text("app.shell.extract_first") + "\n", err)
                self.assertFalse(os.path.exists(f.data))
        # Beside the temporary folder, not in it: a start like any other.
        f = self.folder("tmpx")
        rc, out, err = f.run("--version")
        self.assertEqual(rc, 0)

    def test_check_webview2(self):
        need(self, "chromium")
        f = self.folder("$TMPDIR/x")  # the launch check does not run
        rc, out, err = f.run("--check-webview2")
        self.assertEqual(rc, 0, err)
        self.assertRegex(out, r"^webview2 \d+\.\d+\.\d+\.\d+\n$")
        self.assertFalse(os.path.exists(os.path.join(f.data, "logs")))
        self.assertEqual(os.listdir(f.tmp), ["x"])  # the browser's scratch folder went with it
        self.assertEqual(processes_mentioning(f.tmp + "/brindle-check-"), [])

    def test_data_folder_is_a_plain_file(self):
        need(self, "chromium")
        f = self.folder()
        with open(f.data, "w") as d:
            d.write("not a folder")
        rc, out, err = f.run()
        self.assertEqual(rc, 5)
        self.assertIn(text("shell.data-unwritable", path=f.data) + "\n", err)
        self.assertIn("notice window failed", err)  # no display here: nothing shown, the start ends

    def test_chromium_missing(self):
        need(self, "unshare")
        blocker = os.path.join(self._root, "not-a-program")
        with open(blocker, "w") as b:
            b.write("")
        # /usr/bin/chromium replaced, for this process only, by a file that does not run.
        probe = subprocess.run(["unshare", "-m", "sh", "-c", f"mount --bind {blocker} /usr/bin/chromium && true"],
                               capture_output=True)
        if probe.returncode != 0:
            if IN_CI:
                self.fail("unshare -m is not allowed here, and CI is set")
            self.skipTest("unshare -m is not allowed here")
        wrap = ["unshare", "-m", "sh", "-c", f'mount --bind {blocker} /usr/bin/chromium && exec "$0" "$@"']
        f = self.folder()
        rc, out, err = f.run(wrap=wrap)
        self.assertEqual(rc, 3)
        self.assertIn("vellum: chromium not found (/usr/bin/chromium is not executable)\n", err)
        self.assertIn(text("webview2.missing") + "\n", err)
        rc, out, err = f.run("--check-webview2", wrap=wrap)
        self.assertEqual(rc, 3)
        self.assertEqual(out, text("webview2.missing") + "\n")
        self.assertIn("vellum: chromium not found (/usr/bin/chromium is not executable)\n", err)

    def test_profile_held_by_a_running_core(self):
        need(self, "chromium")
        f = self.folder()
        os.makedirs(f.data)
        driver = subprocess.Popen([CORE_DRIVER, "--data-dir", f.data], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True, env=f.env)
        self.addCleanup(driver.stdout.close)
        self.addCleanup(driver.wait)
        self.addCleanup(driver.stdin.close)
        driver.stdin.write('{"op":"app.status"}\n')
        driver.stdin.flush()
        self.assertIn('"ok"', driver.stdout.readline())  # the core is open, its lock held
        rc, out, err = f.run("--window-rect", "0,0,800,600")
        self.assertEqual(rc, 6, err)
        self.assertIn(text("shell.profile-locked") + "\n", err)
        self.assertIn("core open failed code=profile_locked", err)


class XDisplay:
    def __init__(self):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as rf:
            self.name = ":" + rf.readline().strip()
        self.env = {"DISPLAY": self.name}
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env={**os.environ, **self.env},
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if self.xdotool("get_desktop").returncode == 0:
                break
            time.sleep(0.05)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env={**os.environ, **self.env}, capture_output=True, text=True)

    def _windows(self, title):
        found = self.xdotool("search", "--onlyvisible", "--name", f"^{title}$")
        return found.stdout.split() if found.returncode == 0 else []

    def _act_until_gone(self, title, act, limit):
        """Acts on the first window titled `title` until that window has gone:
        a key or click that comes before the window has the focus is lost.
        The next window of the same title is another one."""
        end = time.monotonic() + limit
        win = None
        while time.monotonic() < end:
            shown = self._windows(title)
            if win is None and shown:
                win = shown[0]
            if win is not None:
                if win not in shown:
                    return True
                act(win)
            time.sleep(0.3)
        return False

    def _click(self, win, at_x):
        # A dialog that is still being laid out can have another size a moment
        # later, and a click by position could then land on the other button:
        # click only once the size stayed the same over two looks.
        geo = self.xdotool("getwindowgeometry", "--shell", win).stdout
        dims = dict(l.split("=", 1) for l in geo.split() if "=" in l)
        if "WIDTH" not in dims or "HEIGHT" not in dims:
            return
        w, h = int(dims["WIDTH"]), int(dims["HEIGHT"])
        seen, self._last_size = getattr(self, "_last_size", None), (win, w, h)
        if seen != (win, w, h):
            return
        self.xdotool("windowactivate", win, "mousemove", "--window", win, str(int(w * at_x)), str(h - 15), "click", "1")

    # A question's two buttons share its bottom row: No on the left, Yes on the right.
    def click_yes(self, title, limit=60):
        return self._act_until_gone(title, lambda win: self._click(win, 0.75), limit)

    def click_no(self, title, limit=60):
        return self._act_until_gone(title, lambda win: self._click(win, 0.25), limit)

    def dismiss(self, title, limit=60):
        """Closes a notice or a box from the window manager, as its close button does."""
        return self._act_until_gone(
            title, lambda win: subprocess.run(["wmctrl", "-i", "-c", win], env={**os.environ, **self.env}), limit)

    def close(self):
        for p in (self.wm, self.xvfb):
            p.send_signal(signal.SIGTERM)
            p.wait()


class NoticeWindow(Base):
    """The start-up notice on a real display: its keys, its place, its focus."""

    def setUp(self):
        super().setUp()
        need(self, "Xvfb", "openbox", "xdotool", "xwininfo", "wmctrl")
        self.display = XDisplay()
        self.addCleanup(self.display.close)

    def shown(self, proc, title="Brindle", limit=60):
        end = time.monotonic() + limit
        while time.monotonic() < end and proc.poll() is None:
            found = self.display._windows(title)
            if found:
                return found[0]
            time.sleep(0.2)
        self.fail("no notice shown")

    def geometry(self, win):
        out = subprocess.run(["xwininfo", "-id", win], env={**os.environ, **self.display.env}, capture_output=True,
                             text=True).stdout
        fields = dict(l.strip().split(":", 1) for l in out.splitlines() if ":" in l)
        return tuple(int(fields[k].strip()) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width",
                                                       "Height"))

    def test_closes_on_escape_and_on_enter(self):
        for key in ("Escape", "Return"):
            with self.subTest(key=key):
                f = self.folder()
                proc = f.start("--bogus", env=self.display.env)
                self.shown(proc)
                # A key that comes before the window has the focus is lost: pressed until it goes.
                self.assertTrue(self.display._act_until_gone(
                    "Brindle", lambda win: self.display.xdotool("windowactivate", "--sync", win, "key", key), 60))
                out, err = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 2, err)
                self.assertNotIn("notice window failed", err)

    def test_sits_where_its_layout_says(self):
        # The window manager's frame goes around the window: the client area
        # is the notice's size, a frame's width off its place at most.
        cases = [
            ("centred on the screen", ("--bogus",), "app", (330, 250)),
            ("centred on the window rectangle", ("--window-rect", "100,50,1000,800"), "$TMPDIR/x", (290, 300)),
        ]
        for name, args, where, (x, y) in cases:
            with self.subTest(name):
                f = self.folder(where)
                proc = f.start(*args, env=self.display.env)
                win = self.shown(proc)
                gx, gy, gw, gh = self.geometry(win)
                self.assertEqual((gw, gh), (620, 300))
                self.assertTrue(x <= gx <= x + 10 and y <= gy <= y + 40, (gx, gy))
                if where != "app":
                    # With a window rectangle the notice never takes the focus.
                    focused = self.display.xdotool("getwindowfocus", "-f").stdout.strip()
                    self.assertNotEqual(focused, win)
                self.assertTrue(self.display.dismiss("Brindle"))
                proc.communicate(timeout=60)


YES = "yes"
NO = "no"


class Instance:
    def __init__(self, root, accounts):
        cfg = os.path.join(root, "instance.json")
        with open(cfg, "w") as c:
            json.dump({"port": 0, "name": "localhost", "certificate": "self-signed", "roles": ["account"],
                       "accounts": accounts}, c)
        self.p = subprocess.Popen([TEST_INSTANCE, "--config", cfg], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        ready = json.loads(self.p.stdout.readline())
        self.origin, self.pin, self.port = ready["origin"], ready["pin"], ready["port"]

    def host_ref(self):
        return {"origin": self.origin, "host": "localhost", "port": self.port, "pin": self.pin, "lan": None}

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            self.p.wait()
        self.p.stdout.close()


class ForgetRun(Base):
    ACCOUNT = {"handle": "dave", "password": "dave long password"}

    def setUp(self):
        super().setUp()
        need(self, "Xvfb", "openbox", "xdotool", "wmctrl")
        self.display = XDisplay()
        self.addCleanup(self.display.close)

    def login(self, f, instance):
        os.makedirs(f.data, exist_ok=True)
        req = {"op": "account.login", "handle": "dave@localhost", "password": "dave long password",
               "replace_device": False, "host": instance.host_ref()}
        p = subprocess.run([CORE_DRIVER, "--data-dir", f.data], input=json.dumps(req) + "\n", capture_output=True,
                           text=True, env=f.env, timeout=120)
        answers = [l for l in p.stdout.splitlines() if not l.startswith('{"event":')]
        self.assertTrue(answers and answers[0].startswith('{"ok":{"kind":"ok"'), p.stdout + p.stderr)
        self.assertTrue(os.path.exists(os.path.join(f.data, "profile.db")))

    def forget(self, f, answer, *, display=True):
        proc = f.start("--forget-profile", env=self.display.env if display else None)
        answered = None
        if display and answer is YES:
            answered = self.display.click_yes("Brindle")
            self.display.dismiss("Brindle")  # the information box at the end
        elif display and answer is NO:
            answered = self.display.click_no("Brindle")
        out, err = proc.communicate(timeout=120)
        return proc.returncode, out, err, answered

    def test_logged_in_profile_is_forgotten(self):
        instance = Instance(self._root, [self.ACCOUNT])
        self.addCleanup(instance.stop)
        for name, stop_first, want_line, want_key, want_code in (
                ("the instance answers", False, "FORGET ok revoked=true", "shell.forget.done", 0),
                ("the instance is gone", True, "FORGET ok revoked=false", "shell.forget.offline", 4)):
            with self.subTest(name):
                if stop_first:
                    os.makedirs(os.path.join(self._root, "second"), exist_ok=True)
                    instance2 = Instance(os.path.join(self._root, "second"), [self.ACCOUNT])
                    self.addCleanup(instance2.stop)
                    f = self.folder()
                    self.login(f, instance2)
                    instance2.stop()
                else:
                    f = self.folder()
                    self.login(f, instance)
                rc, out, err, answered = self.forget(f, YES)
                self.assertTrue(answered)
                self.assertEqual(rc, want_code, err)
                self.assertEqual(out, want_line + "\n" + text(want_key) + "\n")
                self.assertIn(f"forget-profile outcome={want_line}", err)
                for gone in ("profile.db", "profile_id", "guild-hosts.json"):
                    self.assertFalse(os.path.exists(os.path.join(f.data, gone)), gone)

    def test_no_keeps_everything(self):
        f = self.folder()
        os.makedirs(f.data)
        with open(os.path.join(f.data, "profile_id"), "w") as p:
            p.write("keep")
        rc, out, err, answered = self.forget(f, NO)
        self.assertTrue(answered)
        self.assertEqual((rc, out), (7, "FORGET cancelled\n"))
        self.assertFalse(os.path.exists(os.path.join(f.data, "profile.lock")))  # nothing was opened
        self.assertTrue(os.path.exists(os.path.join(f.data, "profile_id")))

    def test_without_a_display_the_question_answers_no(self):
        f = self.folder()
        rc, out, err, _ = self.forget(f, None, display=False)
        self.assertEqual((rc, out), (7, "FORGET cancelled\n"))

    def test_held_folder(self):
        f = self.folder()
        os.makedirs(f.data)
        driver = subprocess.Popen([CORE_DRIVER, "--data-dir", f.data], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True, env=f.env)
        self.addCleanup(driver.stdout.close)
        self.addCleanup(driver.wait)
        self.addCleanup(driver.stdin.close)
        driver.stdin.write('{"op":"app.status"}\n')
        driver.stdin.flush()
        self.assertIn('"ok"', driver.stdout.readline())
        proc = f.start("--forget-profile", env=self.display.env)
        self.assertTrue(self.display.click_yes("Brindle"))
        # Then the notice that the profile is in use.
        self.display.dismiss("Brindle")
        out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 6, err)
        self.assertEqual(out, "FORGET error code=profile_locked_or_damaged\n")
        self.assertIn(text("shell.profile-locked") + "\n", err)


class DesktopStart(Base):
    def test_reaches_the_event_loop_and_logs_its_start(self):
        need(self, "Xvfb", "openbox", "chromium")
        display = XDisplay()
        self.addCleanup(display.close)
        f = self.folder()
        proc = f.start("--window-rect", "0,0,1024,700", env=display.env)
        log_path = os.path.join(f.data, "logs", "brindle.log")
        lines = []
        end = time.monotonic() + 60
        while time.monotonic() < end and proc.poll() is None:
            if os.path.exists(log_path):
                with open(log_path, encoding="utf-8", newline="") as log:  # CR LF kept
                    lines = log.read().split("\r\n")
                if any("webview2 browser args" in l for l in lines):
                    break
            time.sleep(0.2)
        still_running = proc.poll() is None
        # GDK opened the display without GL: no GL driver in the program (the
        # browser draws the pages; llvmpipe alone maps some 20 MB).
        with open(f"/proc/{proc.pid}/maps") as m:
            gl = sorted({l.split()[-1] for l in m if "_dri.so" in l or "libLLVM" in l or "libGLX_mesa" in l})
        # The switches chromium was given, read before it goes.
        browser_args = []
        for pid in processes_mentioning("--remote-debugging-pipe"):
            with open(f"/proc/{pid}/cmdline", "rb") as c:
                argv = c.read().decode(errors="replace").split("\0")
            if any(a.startswith("--user-data-dir=" + f.data) for a in argv):
                browser_args = argv
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
        self.assertTrue(still_running, err)
        self.assertEqual(gl, [])

        def first(message):
            for i, l in enumerate(lines):
                if f" {message}" in l:
                    return i
            self.fail(f"no {message!r} in {lines}")

        started, starting, args = first("log files started"), first("starting version="), first("webview2 browser args")
        self.assertLess(started, starting)
        self.assertLess(starting, args)
        self.assertRegex(lines[starting], r"INFO +starting version=0\.1\.3 test_hooks=false webview2=\d+\.\d+\.\d+\.\d+ "
                                          r"relay_port=\d+ ui_language=\S* deny_mic=false$")
        # A test window registers no URL scheme: none of the registration's
        # lines ("… already registered", "… registered for this …", "… not
        # registered"; the scheme itself is written as a path by the scrubber).
        self.assertNotIn(" registered", err)
        # The file cuts a long value: what it kept is the start of the switches chromium got, in their order.
        logged = lines[args].split(" args=", 1)[1]
        self.assertTrue(logged.startswith("--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,"), logged)
        self.assertTrue(logged.endswith("..."), logged)
        given = [a for a in browser_args if a.startswith("--disable-feature") or a in (
            "--disable-background-networking", "--disable-component-update", "--no-proxy-server",
            "--disable-backgrounding-occluded-windows", "--disable-renderer-backgrounding",
            "--disable-background-timer-throttling")]
        self.assertEqual(len(given), 7, browser_args)
        self.assertTrue(" ".join(given).startswith(logged[:-3]), (logged, given))
        self.assertTrue(given[-1] == "--disable-background-timer-throttling" and given[0].endswith(",msOneAuthWAM"))
        self.assertIn(next(l for l in lines if " window placed " in l).split(" window placed ", 1)[1], "rect=0,0,1024,700")


if __name__ == "__main__":
    unittest.main(verbosity=2)
