#!/usr/bin/python3
"""A cold load of the program's pages (the main page, its entry script and
style sheet, and what the entry imports) from the embedded table through
request interception, beside nginx serving the same files (ui/dist) over
loopback into the same chromium window.

    bench/assets/page_load.py --harness build/src/app/brindle_shell_harness [--rounds 15]

The two origins take turns in one shell; each load is a navigation of the
window, timed by the new document's own navigation entry (navigation start
to the end of its load event). Nothing is cached: the shell's answers carry
no validator and nginx says "no-store".

Target: the embedded load <= 1.2x nginx's (medians).
"""
import argparse
import os
import statistics
import sys
import tempfile
import shutil

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "shell"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from automation import Shell  # noqa: E402
from nginx_peer import Nginx  # noqa: E402

APP = "https://app.brindle.invalid"

TIMING = ("(() => { const n = performance.getEntriesByType('navigation')[0];"
          " const r = performance.getEntriesByType('resource').filter(e => e.startTime < n.loadEventEnd);"
          " return !window.__old && n && n.loadEventEnd > 0 && location.origin === %s &&"
          " {load: n.loadEventEnd, files: r.length + 1}; })()")


def navigate(s, origin, n):
    import json
    # The old document is marked, so the new one is told apart from it.
    s.eval("window.__old = true; location.href = %s; true" % json.dumps(origin + "/?n=%d" % n))
    return s.wait_for(TIMING % json.dumps(origin), bound=60)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--harness", required=True)
    p.add_argument("--rounds", type=int, default=15)
    a = p.parse_args()
    dist = os.path.join(ROOT, "ui", "dist")
    if not os.path.isfile(os.path.join(dist, "index.html")):
        sys.exit("no ui/dist: build the pages first")
    data = tempfile.mkdtemp(prefix="bench-assets-")
    times = {"embedded": [], "nginx": []}
    files = {}
    try:
        with Nginx(dist) as web:
            s = Shell.start(a.harness, data, headless=True,
                            extra_args=("--app-pages", "--peer-origin=" + web.origin))
            try:
                # One of each first: the browser's own first-use costs.
                navigate(s, web.origin, 0)
                navigate(s, APP, 0)
                for r in range(1, a.rounds + 1):
                    order = (("embedded", APP), ("nginx", web.origin))
                    for name, origin in (order if r % 2 else order[::-1]):
                        got = navigate(s, origin, r)
                        times[name].append(got["load"])
                        files[name] = got["files"]
            finally:
                s.close()
    finally:
        shutil.rmtree(data, ignore_errors=True)
    print("page load, %d rounds, ms from navigation start to the end of the load event" % a.rounds)
    for name in ("embedded", "nginx"):
        t = times[name]
        print("  %-9s median %7.1f  best %7.1f  worst %7.1f  (%d files)"
              % (name, statistics.median(t), min(t), max(t), files[name]))
    ratio = statistics.median(times["embedded"]) / statistics.median(times["nginx"])
    print("  ratio %.2fx; target <= 1.2x nginx: %s" % (ratio, "met" if ratio <= 1.2 else "MISSED"))


if __name__ == "__main__":
    main()
