#!/usr/bin/python3
"""Two files of 100 MiB chosen in the composer of the real shell (the
harness with the program's pages and a real core logged in to the test
instance), read and encoded by the page, then sent in one message.send to
the instance. Reported: the time to read and encode, the time until the
message is back from the host, the peak RSS (VmHWM) of the renderer, of
chromium's browser process and of the shell against the payload, and how
late keys pressed in the composer meanwhile were painted (the Event Timing
entries of the key events, from the key's arrival to the next paint).

    flock /work/bench.lock taskset -c 6,7 bench/ui_attach/shell_send.py --build build

Targets: the send completes; each peak RSS ≤ 3× the payload; every key
painted within 50 ms."""
import argparse
import os
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
args = argparse.ArgumentParser()
args.add_argument("--build", default=os.path.join(ROOT, "build"))
BUILD = os.path.abspath(args.parse_args().build)
# what the test harness modules read when they are imported
os.environ.setdefault("BRINDLE_SHELL_HARNESS", os.path.join(BUILD, "src/app/brindle_shell_harness"))
os.environ.setdefault("BRINDLE_CORE_DRIVER", os.path.join(BUILD, "tests/tools/core_driver"))
os.environ.setdefault("BRINDLE_TEST_INSTANCE", os.path.join(BUILD, "tests/instance/brindle-test-instance"))
sys.path.insert(0, os.path.join(ROOT, "tests", "shell"))
from automation import Display, chromium_processes, status_kib, window_titled  # noqa: E402
from logged_in import GUILD_HOST, LoggedIn  # noqa: E402

MIB = 1024 * 1024
FILE_MIB = 100
TARGET_RSS = 3.0
TARGET_KEY_MS = 50
TEXT = "two large files"

# Key events the page saw while the send ran, and the longest Event Timing
# entry among them (0: none took 16 ms or more).
WATCH_KEYS = """(() => {
  window.__keys = {count: 0, worst: 0, slow: [], entries: [], tasks: []};
  addEventListener('keydown', () => { window.__keys.count++; }, true);
  new PerformanceObserver((list) => {
    for (const e of list.getEntries())
      if (e.name.startsWith('key')) {
        window.__keys.worst = Math.max(window.__keys.worst, e.duration);
        if (e.duration > 50) window.__keys.slow.push(Math.round(e.duration));
        // where the time went: waiting for the main thread, the handlers,
        // then until the frame was presented
        window.__keys.entries.push({name: e.name, at: Math.round(e.startTime), duration: e.duration,
          wait: Math.round(e.processingStart - e.startTime), run: Math.round(e.processingEnd - e.processingStart),
          present: Math.round(e.startTime + e.duration - e.processingEnd)});
      }
  }).observe({type: 'event', durationThreshold: 16, buffered: false});
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__keys.tasks.push({at: Math.round(e.startTime), ms: Math.round(e.duration)});
  }).observe({type: 'longtask', buffered: false});
  return true;
})()"""


def processes(shell_pid):
    """{"shell": pid, "browser": pid, "renderer": [pids]} under the harness."""
    return dict(chromium_processes(shell_pid), shell=shell_pid)


def make_file(path, mib, seed):
    with open(path, "wb") as f:
        block = os.urandom(MIB)
        for i in range(mib):
            f.write(bytes([seed, i & 255]) + block[2:])


def main():
    with LoggedIn(instance=GUILD_HOST, control=True) as li, Display() as d:
        li.make_guild("Large files")
        # the host takes files of 100 MiB (twice that per message)
        li.command("set_upload_limit", "localhost", str(FILE_MIB))
        files = []
        for i in range(2):
            path = li.path("file%d.bin" % i)
            make_file(path, FILE_MIB, i + 1)
            files.append(path)
        payload = 2 * FILE_MIB * MIB
        with li.shell(d) as shell:
            win = window_titled(d, " Brindle")
            field = "document.querySelector('[data-testid=\"composer-field\"]')"
            shell.wait_for("!!" + field, bound=60)
            shell.eval(WATCH_KEYS)
            procs = processes(shell.proc.pid)
            before = {k: status_kib(v, "VmRSS") for k, v in (("shell", procs["shell"]), ("browser", procs["browser"]))}
            before["renderer"] = max(status_kib(r, "VmRSS") for r in procs["renderer"])

            def xdo(*args):
                subprocess.run(["xdotool", *args], env=d.env(), check=True)

            def presser(done, pressed):
                # a key now and then in the composer
                while not done.wait(0.25):
                    xdo("key", "--window", win, "x")
                    pressed[0] += 1

            shell.eval(field + ".focus(), true")
            t0 = time.monotonic()
            shell.set_files("document.querySelector('[data-testid=\"file-input\"]')", files)
            reading_done = threading.Event()
            reading_pressed = [0]
            reading_presser = threading.Thread(target=presser, args=(reading_done, reading_pressed))
            reading_presser.start()
            try:
                shell.wait_for("document.querySelectorAll('[data-testid=\"tray-item\"]').length === 2", bound=600)
            finally:
                reading_done.set()
                reading_presser.join()
            encoded_s = time.monotonic() - t0
            reading_keys = shell.eval("window.__keys")
            # the keys typed while reading go
            shell.eval(field + ".focus(), true")
            xdo("key", "--window", win, "ctrl+a", "BackSpace")
            xdo("type", "--window", win, TEXT)
            shell.eval("window.__keys = {count: 0, worst: 0, slow: [], entries: [], tasks: []}, true")
            sent_at = shell.eval("Math.round(performance.now())")
            t1 = time.monotonic()
            xdo("key", "--window", win, "Return")

            done = threading.Event()
            pressed = [0]
            sending_presser = threading.Thread(target=presser, args=(done, pressed))
            sending_presser.start()
            try:
                back = ("[...document.querySelectorAll('[data-testid=\"message\"]')].some((m) =>"
                        " m.textContent.includes(%r) && m.querySelectorAll('[data-testid=\"attachment-file\"],"
                        " [data-testid=\"attachment-image\"]').length === 2)" % TEXT)
                failed = "document.querySelector('[data-testid=\"pending-send\"]')?.textContent ?? ''"
                deadline = time.monotonic() + 900
                completed = False
                # when the core's first progress shows: the call has reached it whole
                progress_at = None
                progressing = "(document.querySelector('.pending-progress')?.value ?? 0) > 0 ? Math.round(performance.now()) : null"
                while time.monotonic() < deadline:
                    if progress_at is None:
                        progress_at = shell.eval(progressing)
                    if shell.eval(back):
                        completed = True
                        break
                    time.sleep(0.25)
                sent_s = time.monotonic() - t1
            finally:
                done.set()
                sending_presser.join()
            keys = shell.eval("window.__keys")
            last_state = shell.eval(failed)
            peak = {"shell": status_kib(procs["shell"], "VmHWM"), "browser": status_kib(procs["browser"], "VmHWM"),
                    "renderer": max(status_kib(r, "VmHWM") for r in procs["renderer"])}
            shell.exit(0)

    print("ui_attach, real shell: 2 files of %d MiB, one message.send to the test instance" % FILE_MIB)
    print("  read and encoded in the page   %7.1f s" % encoded_s)
    rw = reading_keys["worst"]
    print("  keys pressed while reading: %d sent, %d seen, %d painted later than 50 ms %s; the slowest %s (target ≤ %d ms: %s)" % (
        reading_pressed[0], reading_keys["count"], len(reading_keys["slow"]), reading_keys["slow"][:20],
        ("%.0f ms" % rw) if rw else "under 16 ms", TARGET_KEY_MS, "met" if rw <= TARGET_KEY_MS and reading_keys["count"] > 0 else "MISSED"))
    print("  sent and back from the host    %7.1f s: %s%s" % (sent_s, "completed" if completed else "NOT COMPLETED",
                                                             "" if completed else " (%s)" % last_state))
    print("  peak RSS (VmHWM)    before MB    peak MB   × payload (target ≤ %.0f×)" % TARGET_RSS)
    for k in ("renderer", "browser", "shell"):
        ratio = peak[k] * 1024 / payload
        print("    %-12s %12.0f %10.0f   %5.2f  %s" % (k, before[k] / 1024, peak[k] / 1024, ratio,
                                                   "met" if ratio <= TARGET_RSS else "MISSED"))
    worst = keys["worst"]
    print("  keys pressed during the send: %d sent, %d seen, %d painted later than 50 ms %s; the slowest %s"
          " (target ≤ %d ms: %s)" % (pressed[0], keys["count"], len(keys["slow"]), keys["slow"][:20],
                                     ("%.0f ms" % worst) if worst else "under 16 ms", TARGET_KEY_MS,
                                     "met" if worst <= TARGET_KEY_MS and keys["count"] > 0 else "MISSED"))
    late = [e for e in keys["entries"] if e["duration"] > TARGET_KEY_MS]
    if late:
        handed = progress_at if progress_at is not None else float("inf")
        during = sum(1 for e in late if e["at"] < handed)
        print("  late keys while the call went to the shell (%.1f s): %d, while the core uploaded: %d" % (
            ((handed if progress_at is not None else sent_at) - sent_at) / 1000, during, len(late) - during))
        def parts(f):
            return sorted(e[f] for e in late)[len(late) // 2]
        print("  late keys, median parts: waiting for the main thread %d ms, handlers %d ms, until presented %d ms" % (
            parts("wait"), parts("run"), parts("present")))
    tasks = keys["tasks"]
    print("  long tasks during the send: %d, the longest %s ms" % (len(tasks), max((t["ms"] for t in tasks), default=0)))


if __name__ == "__main__":
    main()
