"""A bare chromium app window of one local page, driven over the DevTools
pipe: the yardstick the window benchmarks run beside the shell.

    with BareChromium(page_path, env) as b:
        b.eval("document.title")

It gets a fresh user-data folder of its own and nothing else of the shell:
no request interception, no scripts, no settings.
"""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time

CHROMIUM = "/usr/bin/chromium"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def local_page(folder):
    """The shell's test page as a file a bare browser can open: its paths
    relative, its module entry a classic script (file pages load no modules)."""
    dist = os.path.join(ROOT, "tests", "shell", "fixture_dist")
    page = os.path.join(folder, "page")
    shutil.copytree(dist, page)
    with open(os.path.join(page, "index.html")) as f:
        html = f.read()
    html = re.sub(r'(href|src)="/', r'\1="', html).replace('type="module" ', "")
    with open(os.path.join(page, "index.html"), "w") as f:
        f.write(html)
    return os.path.join(page, "index.html")


class BareChromium:
    def __init__(self, page, env=None, extra_args=()):
        self.page = page
        self.env = env
        self.extra_args = list(extra_args)
        self.proc = None
        self.profile = None
        self._next = 1
        self._session = None
        self._buffer = b""
        self.started_at = None

    def __enter__(self):
        self.profile = tempfile.mkdtemp(prefix="bare-chromium-")
        to_child_r, to_child_w = os.pipe()
        from_child_r, from_child_w = os.pipe()
        args = [CHROMIUM, "--remote-debugging-pipe", "--app=file://" + os.path.abspath(self.page),
                "--user-data-dir=" + self.profile, "--no-first-run", "--no-default-browser-check",
                "--ozone-platform=x11"]
        if os.geteuid() == 0:
            args += ["--no-sandbox", "--test-type"]
        args += self.extra_args

        def wire():
            os.dup2(to_child_r, 3)
            os.dup2(from_child_w, 4)

        self.started_at = time.time()
        self.proc = subprocess.Popen(args, env=self.env, preexec_fn=wire, pass_fds=(to_child_r, from_child_w),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_child_r)
        os.close(from_child_w)
        self._out = os.fdopen(to_child_w, "wb", buffering=0)
        self._in = os.fdopen(from_child_r, "rb", buffering=0)
        target = None
        deadline = time.monotonic() + 60
        while not target and time.monotonic() < deadline:
            for t in self.call("Target.getTargets")["targetInfos"]:
                if t["type"] == "page":
                    target = t["targetId"]
            if not target:
                time.sleep(0.05)
        self._session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        return self

    def _read(self):
        while b"\0" not in self._buffer:
            chunk = self._in.read(65536)
            if not chunk:
                raise EOFError("chromium closed its pipe")
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, session=None, **params):
        mid = self._next
        self._next += 1
        msg = {"id": mid, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        self._out.write(json.dumps(msg).encode() + b"\0")
        while True:
            answer = self._read()
            if answer.get("id") == mid:
                if "error" in answer:
                    raise RuntimeError(answer["error"])
                return answer["result"]

    def eval(self, expression):
        r = self.call("Runtime.evaluate", session=self._session, expression=expression, returnByValue=True,
                      awaitPromise=True)
        return r.get("result", {}).get("value")

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            try:
                self.call("Browser.close")
            except (EOFError, OSError, RuntimeError):
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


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


def pss_kib(pids):
    """The summed proportional set size of the processes, from smaps_rollup."""
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total
