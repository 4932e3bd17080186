"""Drives a running Brindle shell through its test-hooks automation socket.

    with Shell.start(program, data_dir, headless=True) as shell:
        shell.eval("document.title")
        png = shell.screenshot()

One JSON text per line each way; see src/app/shell/automation.hpp.
"""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

# The shell starts chromium and loads its page before it answers.
# What the shell tests share: the harness the build names, the browser, and
# whether a missing peer fails (under CI) or skips the test.
HARNESS = os.environ.get("BRINDLE_SHELL_HARNESS", "")
CHROMIUM = "/usr/bin/chromium"
IN_CI = bool(os.environ.get("CI"))


def need(ok, what):
    if ok:
        return
    if IN_CI:
        raise AssertionError(what + " missing, and CI is set (run scripts/setup)")
    raise unittest.SkipTest(what + " missing (run scripts/setup)")


def wait_until(cond, bound=30.0):
    """cond's first true value within bound seconds, else its last value."""
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(0.1)
    return cond()


def descendants(pid):
    """Every process below pid."""
    out = subprocess.run(["ps", "-e", "-o", "pid=,ppid="], capture_output=True, text=True).stdout
    children = {}
    for line in out.split("\n"):
        parts = line.split()
        if len(parts) == 2:
            children.setdefault(int(parts[1]), []).append(int(parts[0]))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        for c in children.get(p, []):
            found.append(c)
            todo.append(c)
    return found


def window_titled(display, ending, bound=30.0):
    """The id of the first window whose title ends with `ending` (wmctrl)."""
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        out = subprocess.run(["wmctrl", "-l"], env=display.env(), capture_output=True, text=True).stdout
        for line in out.splitlines():
            if line.endswith(ending):
                return line.split()[0]
        time.sleep(0.1)
    raise AssertionError("no window titled ...%s" % ending)


def status_kib(pid, field):
    """A size field of /proc/PID/status (VmRSS, VmHWM, ...) in KiB; 0 once the process is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def chromium_processes(pid):
    """{"browser": pid or None, "renderer": [pids]}: the chromium processes below pid."""
    out = {"browser": None, "renderer": []}
    for p in descendants(pid):
        try:
            with open("/proc/%d/cmdline" % p, "rb") as f:
                # chromium's children rewrite their title into one text
                args = f.read().replace(b"\0", b" ").split()
        except OSError:
            continue
        if not args or b"chromium" not in args[0]:
            continue
        kinds = [a for a in args if a.startswith(b"--type=")]
        if not kinds and out["browser"] is None:
            out["browser"] = p
        elif kinds == [b"--type=renderer"]:
            out["renderer"].append(p)
    return out


START_BOUND = 60.0


class AutomationError(Exception):
    pass


class Shell:
    def __init__(self, proc, sock_path, data_dir):
        self.proc = proc
        self.sock_path = sock_path
        self.data_dir = data_dir
        self._sock = None
        self._file = None
        self._next = 1

    @classmethod
    def start(cls, program, data_dir, headless=True, env=None, extra_args=()):
        sock_path = os.path.join(data_dir, "automation.sock")
        args = [program, "--data", data_dir, "--automation=" + sock_path]
        if headless:
            args.append("--headless")
        args.extend(extra_args)
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
        shell = cls(proc, sock_path, data_dir)
        line = proc.stdout.readline()
        if line.strip() != "ready":
            proc.wait(timeout=START_BOUND)
            raise AutomationError("the shell did not start: " + proc.stderr.read())
        shell._connect()
        return shell

    def _connect(self):
        deadline = time.monotonic() + START_BOUND
        while True:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.sock_path)
                break
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self._sock = s
        self._file = s.makefile("rw", encoding="utf-8", newline="\n")

    def request(self, **fields):
        fields["id"] = self._next
        self._next += 1
        self._file.write(json.dumps(fields) + "\n")
        self._file.flush()
        line = self._file.readline()
        if not line:
            raise AutomationError("the shell closed the automation socket")
        answer = json.loads(line)
        if "err" in answer:
            raise AutomationError(answer["err"])
        return answer["ok"]

    def eval(self, expr, world=None):
        """The expression's value in the page (a promise is awaited)."""
        if world:
            return self.request(op="eval", expr=expr, world=world)
        return self.request(op="eval", expr=expr)

    def wait_for(self, expr, bound=30.0):
        """Evaluates until the expression is truthy; answers its value."""
        deadline = time.monotonic() + bound
        last = None
        while time.monotonic() < deadline:
            try:
                last = self.eval(expr)
                if last:
                    return last
            except AutomationError as e:
                last = e
            time.sleep(0.1)
        raise AutomationError("never true: %s (last: %r)" % (expr, last))

    def set_files(self, expr, paths):
        """The file input the expression names holds these files, as if chosen."""
        return self.request(op="set_files", expr=expr, files=list(paths))

    def screenshot(self):
        """The page as PNG bytes."""
        return base64.b64decode(self.request(op="screenshot"))

    def collect_garbage(self):
        """A full collection of the page's heap."""
        return self.request(op="collect_garbage")

    def info(self):
        return self.request(op="info")

    def exit(self, code=0):
        """Ends the shell the way its window would; answers its exit status."""
        self.request(op="exit", code=code)
        return self.proc.wait(timeout=START_BOUND)

    def close(self):
        if self._file:
            try:
                self._file.close()
                self._sock.close()
            except OSError:
                pass
            self._file = None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (self.proc.stdout, self.proc.stderr):
            if f:
                f.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Display:
    """Xvfb on a free display with openbox, for tests that need a real window.
    Its root is black (-br), so a white pixel on it is a window's."""

    def __init__(self, size=(1280, 800)):
        self.xvfb = None
        self.wm = None
        self.name = None
        self.size = size

    def __enter__(self):
        if not shutil.which("Xvfb") or not shutil.which("openbox"):
            raise FileNotFoundError("Xvfb or openbox")
        r, w = os.pipe()
        screen = "%dx%dx24" % self.size
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", screen, "-br", "-nolisten", "tcp"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        self.name = ":" + number
        env = dict(os.environ, DISPLAY=self.name)
        self.wm = subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self

    def env(self):
        return dict(os.environ, DISPLAY=self.name)

    def __exit__(self, *exc):
        for p in (self.wm, self.xvfb):
            if p and p.poll() is None:
                p.terminate()
                p.wait()


def temp_data_dir():
    return tempfile.mkdtemp(prefix="brindle-shell-")
