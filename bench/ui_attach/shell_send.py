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
  window.__keys = {count: 0, worst: 0, slow: []};
  addEventListener('keydown', () => { window.__keys.count++; }, true);
  new PerformanceObserver((list) => {
    for (const e of list.getEntries())
      if (e.name.startsWith('key')) {
        window.__keys.worst = Math.max(window.__keys.worst, e.duration);
        if (e.duration > 50) window.__keys.slow.push(Math.round(e.duration));
      }
  }).observe({type: 'event', durationThreshold: 16, buffered: false});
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

            t0 = time.monotonic()
            shell.set_files("document.querySelector('[data-testid=\"file-input\"]')", files)
            shell.wait_for("document.querySelectorAll('[data-testid=\"tray-item\"]').length === 2", bound=600)
            encoded_s = time.monotonic() - t0
            reading_keys = shell.eval("window.__keys")

            def xdo(*args):
                subprocess.run(["xdotool", *args], env=d.env(), check=True)

            shell.eval(field + ".focus(), true")
            xdo("type", "--window", win, TEXT)
            shell.eval("window.__keys = {count: 0, worst: 0, slow: []}, true")
            t1 = time.monotonic()
            xdo("key", "--window", win, "Return")

            done = threading.Event()
            pressed = [0]

            def press():
                # a key now and then in the composer while the send runs
                while not done.wait(0.25):
                    xdo("key", "--window", win, "x")
                    pressed[0] += 1

            presser = threading.Thread(target=press)
            presser.start()
            try:
                back = ("[...document.querySelectorAll('[data-testid=\"message\"]')].some((m) =>"
                        " m.textContent.includes(%r) && m.querySelectorAll('[data-testid=\"attachment-file\"],"
                        " [data-testid=\"attachment-image\"]').length === 2)" % TEXT)
                failed = "document.querySelector('[data-testid=\"pending-send\"]')?.textContent ?? ''"
                deadline = time.monotonic() + 900
                completed = False
                while time.monotonic() < deadline:
                    if shell.eval(back):
                        completed = True
                        break
                    time.sleep(0.25)
                sent_s = time.monotonic() - t1
            finally:
                done.set()
                presser.join()
            keys = shell.eval("window.__keys")
            last_state = shell.eval(failed)
            peak = {"shell": status_kib(procs["shell"], "VmHWM"), "browser": status_kib(procs["browser"], "VmHWM"),
                    "renderer": max(status_kib(r, "VmHWM") for r in procs["renderer"])}
            shell.exit(0)

    print("ui_attach, real shell: 2 files of %d MiB, one message.send to the test instance" % FILE_MIB)
    print("  read and encoded in the page   %7.1f s (keys seen meanwhile: %d)" % (encoded_s, reading_keys["count"]))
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


if __name__ == "__main__":
    main()
