#!/usr/bin/python3
"""From exec to the app page's first painted frame, the shell beside a bare
chromium app window of the same page with a fresh profile, on the same
display (Xvfb and openbox started here).

    bench/window_start/run.py --harness build/src/app/brindle_shell_harness [--runs 7]

The painted frame is the page's own first contentful paint (performance
timeline), read back once the page has loaded. Target: the shell ≤ 1.2 × the
bare chromium. Each run has a fresh data folder, so both start cold on
their profiles (the file cache stays warm for both alike)."""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "shell"))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from automation import Display, Shell  # noqa: E402
from bare_chromium import BareChromium, local_page  # noqa: E402

PAINTED = ("(() => { const e = performance.getEntriesByName('first-contentful-paint')[0]"
           " || performance.getEntriesByName('first-paint')[0];"
           " return e ? performance.timeOrigin + e.startTime : null; })()")
TARGET = 1.2


def wait_value(read, bound=60.0):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        v = read()
        if v:
            return v
        time.sleep(0.02)
    raise RuntimeError("no painted frame")


def ours(harness, display):
    data = tempfile.mkdtemp(prefix="bench-window-")
    try:
        started = time.time()
        s = Shell.start(harness, data, headless=False, env=display.env())
        try:
            painted = wait_value(lambda: s.eval(PAINTED))
        finally:
            s.close()
        return painted - started * 1000
    finally:
        shutil.rmtree(data, ignore_errors=True)


def bare(page, display):
    with BareChromium(page, env=display.env()) as b:
        painted = wait_value(lambda: b.eval(PAINTED))
        return painted - b.started_at * 1000


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--harness", required=True)
    p.add_argument("--runs", type=int, default=7)
    a = p.parse_args()
    work = tempfile.mkdtemp(prefix="bench-window-start-")
    try:
        page = local_page(work)
        mine, theirs = [], []
        with Display() as d:
            time.sleep(0.5)
            for _ in range(a.runs):
                # Alternated, so that a busy moment of the machine falls on both.
                mine.append(ours(a.harness, d))
                theirs.append(bare(page, d))
        m, t = statistics.median(mine), statistics.median(theirs)
        print("window_start: exec to first painted frame, median of %d" % a.runs)
        print("  brindle shell   %7.1f ms  (runs: %s)" % (m, ", ".join("%.0f" % x for x in mine)))
        print("  bare chromium   %7.1f ms  (runs: %s)" % (t, ", ".join("%.0f" % x for x in theirs)))
        print("  ratio           %7.2f    target <= %.1f: %s" % (m / t, TARGET, "met" if m / t <= TARGET else "MISSED"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
