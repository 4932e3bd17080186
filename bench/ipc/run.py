#!/usr/bin/python3
"""The page's calls into the shell, measured in the real web view.

    bench/ipc/run.py --harness build/src/app/brindle_shell_harness [--rounds 10] [--sizes 10,100,267]

Small: the round trip of a small command (`echo` of {}), p50 and p99 over
alternating rounds, beside a loopback WebSocket echo (the npm package ws)
of the same text from the same page (the page's origin is let through to
loopback for it). Then the floor of the road itself: a bare chromium whose
page calls a DevTools binding that a minimal peer (tests/peers) answers at
once over the same pipe, as the shell does, beside the same WebSocket echo
from that page; the peer's own time per call is printed with it.

Large: one call carrying a string of 10, 100 and 267 MB (`size`, which
answers its length), in both forms: in 1 MiB pieces (the form the program
uses) and as one binding message (--ipc-single). Each run starts a fresh
shell; the peak is the growth of the resident set (VmHWM less the VmRSS
before the call) of the shell, the browser process and the renderer; the
page's own string is made (and flattened) before the first reading.

Targets: small p50 <= the WebSocket's; large peaks <= 3x the payload per
process; no crash at 267 MB.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "shell"))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from automation import Shell, descendants  # noqa: E402
from bare_chromium import BareChromium  # noqa: E402

MB = 1000 * 1000
# A large call's whole way: the single form took about 26 s for 267 MB here.
LARGE_BOUND = 600.0


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid) as f:
            return f.read().replace("\0", " ")
    except OSError:
        return ""


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def renderer_of(browser):
    found = [p for p in descendants(browser) if "--type=renderer" in cmdline(p)
             and "--extension-process" not in cmdline(p)]
    return found


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


SMALL = """(async () => {
  const ws = new WebSocket("ws://127.0.0.1:%(port)d");
  await new Promise((ok, no) => { ws.onopen = ok; ws.onerror = () => no("no websocket"); });
  const text = JSON.stringify({id: 1, cmd: "echo", args: {}});
  const wsTrip = () => new Promise(ok => { ws.onmessage = ok; ws.send(text); });
  const ipcTrip = () => __brindle.invoke("echo", {});
  for (let i = 0; i < 200; ++i) { await ipcTrip(); await wsTrip(); }
  const out = {ipc: [], ws: [], ipcBatch: [], wsBatch: []};
  const batch = 20;
  for (let r = 0; r < %(rounds)d; ++r) {
    for (const [name, trip] of [["ipc", ipcTrip], ["ws", wsTrip]]) {
      for (let b = 0; b < %(per)d / batch; ++b) {
        const s = performance.now();
        for (let i = 0; i < batch; ++i) { const t = performance.now(); await trip(); out[name].push(performance.now() - t); }
        out[name + "Batch"].push((performance.now() - s) / batch);
      }
    }
  }
  ws.close();
  return out;
})()"""


BARE_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>bare binding</title><script>
const waiting = new Map();
let next = 1;
window.__brindleAnswer = (id, text) => { const ok = waiting.get(id); waiting.delete(id); ok(JSON.parse(text)); };
window.__brindle = {invoke: (cmd, args) => new Promise(ok => {
  const id = next++;
  waiting.set(id, ok);
  window.brindleIpc(JSON.stringify({id, cmd, args}));
})};
</script></head><body><p>bare</p></body></html>
"""


def bare_small(rounds, per, port):
    """The same small round trips from a bare chromium's page through a
    binding a minimal peer answers, beside the same WebSocket echo."""
    import json
    import threading
    import time
    folder = tempfile.mkdtemp(prefix="bench-ipc-bare-")
    page = os.path.join(folder, "page.html")
    with open(page, "w") as f:
        f.write(BARE_PAGE)
    try:
        with BareChromium(page, env=dict(os.environ), extra_args=["--headless=new"], binding="brindleIpc") as b:
            b.eval("document.readyState")
            own = []
            result = {}
            done = threading.Event()
            expression = SMALL % {"port": port, "rounds": rounds, "per": per}
            # (ids are 32-bit integers to the browser)
            run_id = 1 << 30

            def answer():
                # Every binding call answered as soon as it is read, as the shell does.
                buf = b._buffer
                nid = run_id
                while not done.is_set():
                    while b"\0" not in buf:
                        chunk = b._in.read(65536)
                        if not chunk:
                            return
                        buf += chunk
                    *messages, buf = buf.split(b"\0")
                    for m in messages:
                        if not m.strip():
                            continue
                        t0 = time.perf_counter()
                        j = json.loads(m)
                        if j.get("method") == "Runtime.bindingCalled":
                            p = j["params"]
                            call = json.loads(p["payload"])
                            nid += 1
                            b._out.write(json.dumps({
                                "id": nid, "method": "Runtime.callFunctionOn", "sessionId": b._session,
                                "params": {"functionDeclaration": "__brindleAnswer",
                                           "arguments": [{"value": call["id"]}, {"value": json.dumps({"ok": {}})}],
                                           "executionContextId": p["executionContextId"]}}).encode() + b"\0")
                            own.append(time.perf_counter() - t0)
                        elif j.get("id") == run_id:
                            result["value"] = j.get("result", {}).get("result", {}).get("value")
                            result["answer"] = j
                            done.set()

            reader = threading.Thread(target=answer, daemon=True)
            reader.start()
            b._out.write(json.dumps({"id": run_id, "method": "Runtime.evaluate", "sessionId": b._session,
                                     "params": {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True}}).encode() + b"\0")
            if not done.wait(LARGE_BOUND):
                raise RuntimeError("the bare page's round trips did not end")
            reader.join(timeout=5)
            got = result["value"]
            if not isinstance(got, dict):
                raise RuntimeError("the bare page's round trips failed: %r" % (result["answer"],))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return {"own_ms": percentile(own, 50) * 1000, "ipc50": percentile(got["ipcBatch"], 50),
            "ipc99": percentile(got["ipc"], 99), "ws50": percentile(got["wsBatch"], 50),
            "ws99": percentile(got["ws"], 99)}


def small(harness, rounds, per):
    echo = subprocess.Popen(["node", os.path.join(ROOT, "bench", "ipc", "echo.mjs")], stdout=subprocess.PIPE,
                            text=True)
    data = tempfile.mkdtemp(prefix="bench-ipc-")
    try:
        port = int(echo.stdout.readline())
        s = Shell.start(harness, data, headless=True, extra_args=("--relay-port=%d" % port,))
        try:
            s.wait_for("window.entryRan === true")
            got = s.eval(SMALL % {"port": port, "rounds": rounds, "per": per})
        finally:
            s.close()
        floor = bare_small(rounds, per, port)
    finally:
        echo.terminate()
        echo.wait()
        shutil.rmtree(data, ignore_errors=True)
    # The page's clock steps by 0.1 ms (no cross-origin isolation): the p50 is
    # taken over the means of 20 calls in a row, the p99 over single calls.
    ipc50, ipc99 = percentile(got["ipcBatch"], 50), percentile(got["ipc"], 99)
    ws50, ws99 = percentile(got["wsBatch"], 50), percentile(got["ws"], 99)
    print("small round trip, %d calls each, alternating rounds (ms; p50 of 20-call means, p99 of single calls)"
          % len(got["ipc"]))
    print("  %-22s p50 %7.3f  p99 %7.3f" % ("invoke('echo')", ipc50, ipc99))
    print("  %-22s p50 %7.3f  p99 %7.3f" % ("WebSocket echo (ws)", ws50, ws99))
    print("  p50 ratio %.2fx; target <= 1x the WebSocket's: %s" % (ipc50 / ws50, "met" if ipc50 <= ws50 else "MISSED"))
    print("  the road's floor: a bare chromium, its binding answered at once by a minimal peer (%.3f ms of its own"
          " per call, median)" % floor["own_ms"])
    print("  %-22s p50 %7.3f  p99 %7.3f" % ("bare binding", floor["ipc50"], floor["ipc99"]))
    print("  %-22s p50 %7.3f  p99 %7.3f" % ("WebSocket echo (ws)", floor["ws50"], floor["ws99"]))
    print("  bare binding over its WebSocket: %.2fx; ours over the bare binding: %.2fx"
          % (floor["ipc50"] / floor["ws50"], ipc50 / floor["ipc50"]))
    return ipc50 <= ws50


def large_one(harness, size_mb, single):
    data = tempfile.mkdtemp(prefix="bench-ipc-")
    extra = ("--ipc-single",) if single else ()
    n = size_mb * MB
    try:
        s = Shell.start(harness, data, headless=True, extra_args=extra)
        try:
            s.wait_for("window.entryRan === true")
            browser = s.info()["browser_pid"]
            # repeat() makes a string of pieces, which its first reader flattens:
            # a copy of the payload counted to the call unless it is made here.
            s.eval("window.big = 'x'.repeat(%d); big.indexOf('y'); window.bigDone = null; big.length" % n)
            renderers = renderer_of(browser)
            pids = {"shell": [s.proc.pid], "browser": [browser], "renderer": renderers}
            before = {k: sum(status_kib(p, "VmRSS") for p in v) for k, v in pids.items()}
            s.eval("(() => { const t = performance.now(); __brindle.invoke('size', {text: big}).then("
                   "r => { bigDone = {ms: performance.now() - t, bytes: r.bytes}; },"
                   " e => { bigDone = {ms: performance.now() - t, error: String(e)}; }); return true; })()")
            done = s.wait_for("window.bigDone", bound=LARGE_BOUND)
            peak = {k: sum(status_kib(p, "VmHWM") for p in v) for k, v in pids.items()}
            alive = s.proc.poll() is None
            s.exit()
        finally:
            s.close()
    finally:
        shutil.rmtree(data, ignore_errors=True)
    growth = {k: (peak[k] - before[k]) * 1024 for k in pids}
    ok = alive and done.get("bytes") == n
    return done, growth, ok


def large(harness, sizes):
    print("large calls: time, and each process's peak growth over the payload")
    print("  %-7s %6s %9s %18s %18s %18s" % ("form", "MB", "s", "shell", "browser", "renderer"))
    worst = {}
    crashed = False
    for single in (False, True):
        form = "single" if single else "pieces"
        for mb in sizes:
            done, growth, ok = large_one(harness, mb, single)
            cells = []
            for k in ("shell", "browser", "renderer"):
                r = growth[k] / (mb * MB)
                worst[(form, k)] = max(worst.get((form, k), 0), r)
                cells.append("%7.0f MB %5.2fx" % (growth[k] / MB, r))
            status = "" if ok else "  FAILED: %r" % (done,)
            crashed = crashed or (mb >= 267 and not ok)
            print("  %-7s %6d %9.1f %s%s" % (form, mb, done["ms"] / 1000, " ".join(cells), status))
    for form in ("pieces", "single"):
        w = max(worst[(form, k)] for k in ("shell", "browser", "renderer"))
        print("  %s: worst peak %.2fx the payload; target <= 3x: %s" % (form, w, "met" if w <= 3 else "MISSED"))
    print("  267 MB without a crash: %s" % ("MISSED" if crashed else "met"))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--harness", required=True)
    p.add_argument("--rounds", type=int, default=10)
    p.add_argument("--per", type=int, default=200)
    p.add_argument("--sizes", default="10,100,267")
    p.add_argument("--skip-large", action="store_true")
    a = p.parse_args()
    small(a.harness, a.rounds, a.per)
    if not a.skip_large:
        large(a.harness, [int(x) for x in a.sizes.split(",")])


if __name__ == "__main__":
    main()
