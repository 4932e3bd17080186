#!/usr/bin/python3
"""The memory the shell and every chromium process under it hold (PSS from
smaps_rollup: browser, renderer, GPU, network, audio), after the page has
loaded and after an idle time, beside a bare chromium app window of the same
page on the same display.

    bench/shell_memory/run.py --harness build/src/app/brindle_shell_harness [--idle 600]

Targets: the shell ≤ the bare chromium + 30 MB, and flat within 5 % over
the idle time."""
import argparse
import os
import shutil
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "shell"))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from automation import Display, Shell  # noqa: E402
from bare_chromium import BareChromium, descendants, local_page, pss_kib  # noqa: E402

MARGIN_KIB = 30 * 1024
FLAT = 0.05
# What settles after a load (the GPU process's first allocations, the
# renderer's lazy parts) before the first reading.
SETTLE = 5.0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--harness", required=True)
    p.add_argument("--idle", type=float, default=600.0, help="seconds between the two readings")
    a = p.parse_args()
    work = tempfile.mkdtemp(prefix="bench-shell-memory-")
    data = os.path.join(work, "data")
    os.makedirs(data)
    try:
        page = local_page(work)
        with Display() as d:
            s = Shell.start(a.harness, data, headless=False, env=d.env())
            try:
                with BareChromium(page, env=d.env()) as b:
                    s.wait_for("window.entryRan === true")
                    b.eval("document.readyState")
                    time.sleep(SETTLE)
                    ours_pids = [s.proc.pid] + descendants(s.proc.pid)
                    bare_pids = [b.proc.pid] + descendants(b.proc.pid)
                    ours0, bare0 = pss_kib(ours_pids), pss_kib(bare_pids)
                    time.sleep(a.idle)
                    ours_pids = [s.proc.pid] + descendants(s.proc.pid)
                    bare_pids = [b.proc.pid] + descendants(b.proc.pid)
                    ours1, bare1 = pss_kib(ours_pids), pss_kib(bare_pids)
            finally:
                s.close()
        growth = (ours1 - ours0) / ours0
        print("shell_memory: PSS of every process, after load and after %.0f s idle" % a.idle)
        print("  brindle shell   %8.1f MB -> %8.1f MB  (%+.1f %%, %d processes)" %
              (ours0 / 1024, ours1 / 1024, growth * 100, len(ours_pids)))
        print("  bare chromium   %8.1f MB -> %8.1f MB  (%d processes)" % (bare0 / 1024, bare1 / 1024, len(bare_pids)))
        over = max(ours0 - bare0, ours1 - bare1)
        print("  over the bare   %8.1f MB  target <= 30 MB: %s" % (over / 1024, "met" if over <= MARGIN_KIB else "MISSED"))
        print("  flat            %+7.1f %%    target within 5 %%: %s" % (growth * 100,
                                                                         "met" if abs(growth) <= FLAT else "MISSED"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
