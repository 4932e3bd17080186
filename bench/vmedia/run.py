#!/usr/bin/python3
"""200 stored avatars loaded into the real web view from the stored-images
origin, beside nginx serving the same 200 files over loopback into the same
page of the same chromium.

    bench/vmedia/run.py --harness build/src/app/brindle_shell_harness [--rounds 5]

The avatars are 200 distinct 256 x 256 JPEGs (made here, seeded), stored in
the shell's media cache. Each round starts a fresh shell: its first load is
cold (every file read from disk and its hash checked), its second hot (from
the cache's memory); then nginx's load of the same files. Measured in the
page: the time from the first src set until every load event. Meanwhile the
shell ticks every 1 ms on its main loop and on each runtime thread: the
longest lateness of a tick is the longest stall of its loops (during
nginx's loads, which the shell takes no part in, it is the machine's own).
The stall that counts is that lateness less the time the loop's thread sat
runnable waiting for a processor (the kernel's run delay of the thread, read
at each tick): what remains is the loop kept from its events by its own work
or by blocking. Beside it, the most CPU time a loop's thread used between
two of its ticks. (A vCPU descheduled by the host shows in neither; the
nginx rows, with the shell idle, give that floor.)

Targets: <= 1.5x nginx; a stall of the loops' own <= 5 ms. (The bytes are base64-encoded
once per request, straight into the answer: src/app/shell/host.cpp.)
"""
import argparse
import hashlib
import io
import os
import random
import shutil
import statistics
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "shell"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from automation import Shell  # noqa: E402
from nginx_peer import Nginx  # noqa: E402

COUNT = 200
SIDE = 256

LOAD = """(async () => {
  const urls = %(urls)s;
  const box = document.createElement("div");
  box.style.cssText = "position:fixed;left:0;top:0;width:640px;display:flex;flex-wrap:wrap";
  document.body.append(box);
  // The shell's loops: their ticks' lateness is read from here to the end.
  await __brindle.invoke("stalls", {});
  const start = performance.now();
  const loads = urls.map(u => new Promise(ok => {
    const i = new Image(32, 32);
    i.decoding = "sync";
    i.onload = () => ok(i.naturalWidth === %(side)d);
    i.onerror = () => ok(false);
    box.append(i);
    i.src = u;
  }));
  const all = await Promise.all(loads);
  const ms = performance.now() - start;
  const stalls = await __brindle.invoke("stalls", {});
  box.remove();
  return {ms, loaded: all.filter(Boolean).length, stalls};
})()"""



def make_avatars(folder):
    from PIL import Image, ImageDraw
    rng = random.Random(7)
    shas = []
    os.makedirs(os.path.join(folder, "avatar"))
    for n in range(COUNT):
        im = Image.new("RGB", (SIDE, SIDE), tuple(rng.randrange(256) for _ in range(3)))
        d = ImageDraw.Draw(im)
        for _ in range(12):
            x, y = rng.randrange(SIDE), rng.randrange(SIDE)
            r = rng.randrange(10, 80)
            d.ellipse((x - r, y - r, x + r, y + r), fill=tuple(rng.randrange(256) for _ in range(3)))
        for _ in range(400):
            d.point((rng.randrange(SIDE), rng.randrange(SIDE)), fill=tuple(rng.randrange(256) for _ in range(3)))
        b = io.BytesIO()
        im.save(b, "JPEG", quality=88)
        body = b.getvalue()
        sha = hashlib.sha256(body).hexdigest()
        with open(os.path.join(folder, "avatar", sha), "wb") as f:
            f.write(body)
        shas.append(sha)
    return shas


def load(s, urls):
    import json
    got = s.eval(LOAD % {"urls": json.dumps(urls), "side": SIDE})
    if got["loaded"] != len(urls):
        raise RuntimeError("only %d of %d images of %s loaded" % (got["loaded"], len(urls), urls[0]))
    return got


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--harness", required=True)
    p.add_argument("--rounds", type=int, default=5)
    a = p.parse_args()
    work = tempfile.mkdtemp(prefix="bench-vmedia-")
    try:
        files = os.path.join(work, "files")
        shas = make_avatars(files)
        size = sum(os.path.getsize(os.path.join(files, "avatar", x)) for x in shas)
        results = {"cold": [], "hot": [], "nginx": []}
        stalls = {"cold": [], "hot": [], "nginx": []}
        own = {"cold": [], "hot": [], "nginx": []}
        busy = {"cold": [], "hot": [], "nginx": []}
        with Nginx(files, default_type="image/jpeg") as web:
            for r in range(a.rounds):
                data = os.path.join(work, "data%d" % r)
                os.makedirs(os.path.join(data, "media"))
                shutil.copytree(os.path.join(files, "avatar"), os.path.join(data, "media", "avatar"))
                s = Shell.start(a.harness, data, headless=True, extra_args=("--peer-origin=" + web.origin,))
                try:
                    s.wait_for("window.entryRan === true")
                    s.eval("__brindle.invoke('stalls', {})")
                    ours = ["https://vmedia.brindle.invalid/avatar/%s?r=%d" % (x, r) for x in shas]
                    theirs = ["%s/avatar/%s?r=%d" % (web.origin, x, r) for x in shas]
                    for name, urls in (("cold", ours), ("hot", [u + "&hot" for u in ours]),
                                       ("nginx", theirs)):
                        got = load(s, urls)
                        results[name].append(got["ms"])
                        stalls[name].append(max(got["stalls"]["main_ms"], got["stalls"]["runtime_ms"]))
                        own[name].append(max(got["stalls"]["main_own_ms"], got["stalls"]["runtime_own_ms"]))
                        busy[name].append(max(got["stalls"]["main_busy_ms"], got["stalls"]["runtime_busy_ms"]))
                finally:
                    s.close()
        print("vmedia: %d avatars (%d x %d JPEG, %.1f KB each on average), %d rounds, ms until every load"
              % (COUNT, SIDE, SIDE, size / COUNT / 1000, a.rounds))
        base = statistics.median(results["nginx"])
        for name in ("cold", "hot", "nginx"):
            m = statistics.median(results[name])
            print("  %-6s median %7.1f  best %7.1f  ratio %.2fx   longest lateness %6.2f ms (median of rounds %.2f),"
                  " less the waits for a processor %5.2f ms (median %.2f); CPU between two ticks at most %5.2f ms"
                  % (name, m, min(results[name]), m / base, max(stalls[name]), statistics.median(stalls[name]),
                     max(own[name]), statistics.median(own[name]), max(busy[name])))
        worst = max(statistics.median(results["cold"]), statistics.median(results["hot"])) / base
        stall = max(max(own["cold"]), max(own["hot"]))
        print("  target <= 1.5x nginx: %s (%.2fx); the loops' own stall <= 5 ms: %s (%.2f ms; lateness with"
              " the waits %.2f ms; during nginx's loads, with the shell idle, %.2f and %.2f ms)"
              % ("met" if worst <= 1.5 else "MISSED", worst, "met" if stall <= 5 else "MISSED", stall,
                 max(max(stalls["cold"]), max(stalls["hot"])), max(own["nginx"]), max(stalls["nginx"])))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
