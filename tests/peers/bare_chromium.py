"""A bare chromium app window of one local page, driven over the DevTools
pipe: the yardstick the window benchmarks run beside the shell.

    with BareChromium(page_path, env) as b:
        b.eval("document.title")

It gets a fresh user-data folder of its own and nothing else of the shell:
no request interception, no scripts, no settings. Given a binding name, its
page may call that binding as the shell's pages call theirs, and the peer
answers the first call the way the shell does (`answer_first_call`).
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


def binding_page(folder, binding="brindleIpc"):
    """One local page that calls `binding` once on load, as the shell's pages
    ask app_info, and keeps the answer."""
    path = os.path.join(folder, "binding.html")
    with open(path, "w") as f:
        f.write("""<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Brindle test page</title>
<script>
window.__brindleAnswer = (id, text) => { window.answered = JSON.parse(text); };
// The binding is added once the peer has attached: asked as soon as it is there.
(function ask() {
  if (typeof window.%s === "function") window.%s(JSON.stringify({id: 1, cmd: "app_info", args: {}}));
  else setTimeout(ask, 1);
})();
</script></head><body><p>fixture</p></body></html>
""" % (binding, binding))
    return path


class BareChromium:
    def __init__(self, page, env=None, extra_args=(), binding=None):
        self.page = page
        self.env = env
        self.extra_args = list(extra_args)
        self.binding = binding
        self._events = []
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
            # Copied out of the way first: either end may itself be 3 or 4, and a
            # dup2 onto itself would keep its close-on-exec flag.
            r, w = os.dup(to_child_r), os.dup(from_child_w)
            os.dup2(r, 3)
            os.dup2(w, 4)

        self.started_at = time.time()
        # Every other descriptor of ours is close-on-exec; closing the rest
        # after the hook would take 3 and 4 with them.
        self.proc = subprocess.Popen(args, env=self.env, preexec_fn=wire, close_fds=False,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_child_r)
        os.close(from_child_w)
        self._out = os.fdopen(to_child_w, "wb", buffering=0)
        self._in = os.fdopen(from_child_r, "rb", buffering=0)
        # Told of the page as soon as it exists: no polling delay on either side.
        self.call("Target.setDiscoverTargets", discover=True)
        created = self.wait_event("Target.targetCreated", lambda p: p["targetInfo"]["type"] == "page")
        target = created["targetInfo"]["targetId"]
        self._session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        if self.binding:
            self.call("Runtime.enable", session=self._session)
            self.call("Runtime.addBinding", session=self._session, name=self.binding)
        self.call("Target.setDiscoverTargets", discover=False)
        self._events = [e for e in self._events if not e["method"].startswith("Target.")]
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
        mid = self._send(method, session, **params)
        while True:
            answer = self._read()
            if answer.get("id") == mid:
                if "error" in answer:
                    raise RuntimeError(answer["error"])
                return answer["result"]
            if "method" in answer:
                self._events.append(answer)

    def wait_event(self, method, match=lambda params: True):
        """The params of the first event `method` that matches, queued or next."""
        while True:
            for i, e in enumerate(self._events):
                if e["method"] == method and match(e.get("params", {})):
                    del self._events[i]
                    return e.get("params", {})
            message = self._read()
            if "method" in message:
                self._events.append(message)

    def answer_first_call(self, value):
        """Answers the page's first call of the binding with `value`, as the
        shell answers (__brindleAnswer called in the caller's context with the
        call's id and the answer's text); gives the wall-clock time the answer
        was written."""
        called = self.wait_event("Runtime.bindingCalled", lambda p: p.get("name") == self.binding)
        call = json.loads(called["payload"])
        answer = json.dumps({"ok": value})
        at = time.time()
        self._send("Runtime.callFunctionOn", self._session, functionDeclaration="__brindleAnswer",
                   arguments=[{"value": call["id"]}, {"value": answer}],
                   executionContextId=called["executionContextId"])
        return at

    def _send(self, method, session, **params):
        mid = self._next
        self._next += 1
        msg = {"id": mid, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        self._out.write(json.dumps(msg).encode() + b"\0")
        return mid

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
