#!/usr/bin/python3
"""From exec to the first IPC answer: the program started as a user starts it
(a folder of its own, its profile made by a first start), its pages asking
app_info on load, beside a bare chromium app window of one local page whose
one binding call the peer answers over the same DevTools pipe, on the same
display (Xvfb and openbox started here). `brindle --version` is reported as
the process floor, and the first start (no profile yet) on its own.

    bench/start_up/run.py --program build/src/app/brindle [--runs 7] [--timeline]

The program's answer is seen by a preloaded library (answer_clock.c, built
here with cc) that notes the time of the first write of an answer to the
browser; the bare peer notes the time it writes its answer. Both clocks start
just before the process is spawned. Targets: the program <= 1.5 x the bare
chromium, and under 1 s.

--timeline adds one more start of the program with the DevTools messages it
writes and reads noted (protocol_trace.c, preloaded), cut into the start's
steps: where the time between the exec and the first answer goes."""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "shell"))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from automation import Display  # noqa: E402
from bare_chromium import BareChromium, binding_page  # noqa: E402

RATIO_TARGET = 1.5
ABSOLUTE_TARGET_MS = 1000.0
BOUND_S = 60.0


class Program:
    """The program in a folder of its own (so its own `data`), with a home,
    temporary folder and credential folder of the run's."""

    def __init__(self, program, work, clock_lib):
        self.root = os.path.join(work, "program")
        self.app = os.path.join(self.root, "app")
        os.makedirs(self.app)
        self.exe = os.path.join(self.app, "brindle")
        try:
            os.link(program, self.exe)
        except OSError:
            shutil.copy2(program, self.exe)
        self.clock = os.path.join(self.root, "answered")
        self.clock_lib = clock_lib
        home = os.path.join(self.root, "home")
        tmp = os.path.join(self.root, "tmp")
        for d in (home, tmp):
            os.makedirs(d)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("LC_", "XDG_", "WAYLAND"))}
        self.env.update(HOME=home, TMPDIR=tmp, LANG="en_US.UTF-8", XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                        BRINDLE_CREDENTIAL_DIR=os.path.join(self.root, "credentials"))

    def version_ms(self):
        started = time.monotonic()
        p = subprocess.run([self.exe, "--version"], env=self.env, cwd=self.app, capture_output=True)
        took = (time.monotonic() - started) * 1000
        if p.returncode != 0:
            raise RuntimeError("--version failed: %r" % p.stderr)
        return took

    def first_answer_ms(self, display):
        if os.path.exists(self.clock):
            os.unlink(self.clock)
        env = dict(self.env, DISPLAY=display.name, LD_PRELOAD=self.clock_lib, START_UP_CLOCK=self.clock)
        started = time.time()
        err = open(os.path.join(self.root, "stderr"), "w+b")
        proc = subprocess.Popen([self.exe], env=env, cwd=self.app, stdout=subprocess.DEVNULL, stderr=err)
        try:
            deadline = time.monotonic() + BOUND_S
            while not os.path.exists(self.clock):
                if proc.poll() is not None or time.monotonic() > deadline:
                    err.seek(0)
                    raise RuntimeError("no IPC answer (exit %r): %s" % (proc.poll(), err.read().decode()[-2000:]))
                time.sleep(0.005)
            # The file is written whole in one write; a read too early finds it empty.
            text = ""
            while not text.endswith("\n"):
                with open(self.clock) as f:
                    text = f.read()
            return (float(text) - started) * 1000
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            err.close()


# The start's steps, each as the first traced message that matches.
STEPS = [
    ("the program's main", lambda d, m: d == "S"),
    ("browser started (first command)", lambda d, m: d == "W" and '"Browser.getVersion"' in m),
    ("browser answered", lambda d, m: d == "R" and '"protocolVersion"' in m),
    ("start document asked", lambda d, m: d == "W" and '"Page.navigate"' in m),
    ("start document requested", lambda d, m: d == "R" and "requestPaused" in m and "/.start" in m),
    ("app origin's renderer up", lambda d, m: d == "R" and "executionContextCreated" in m
     and '"origin":"https://app.brindle.invalid"' in m),
    ("window set up (brought to front)", lambda d, m: d == "W" and "Page.bringToFront" in m),
    ("app page requested", lambda d, m: d == "R" and "requestPaused" in m and 'brindle.invalid/","' in m),
    ("entry script requested", lambda d, m: d == "R" and "requestPaused" in m and "/assets/index-" in m),
    ("app_info asked", lambda d, m: d == "R" and "bindingCalled" in m and "app_info" in m),
    ("first answer written", lambda d, m: d == "W" and "Runtime.callFunctionOn" in m),
]


def timeline(program, display, lib):
    """One start with its protocol traffic noted; the steps' times from the spawn."""
    trace = os.path.join(program.root, "trace")
    env = dict(program.env, DISPLAY=display.name, LD_PRELOAD=lib, START_UP_TRACE=trace)
    started = time.time()
    proc = subprocess.Popen([program.exe], env=env, cwd=program.app, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + BOUND_S
        found = {}
        while time.monotonic() < deadline and len(found) < len(STEPS):
            if proc.poll() is not None:
                break
            time.sleep(0.05)
            if not os.path.exists(trace):
                continue
            found = {}
            with open(trace, errors="replace") as f:
                for line in f:
                    parts = line.rstrip("\n").split(" ", 2)
                    if len(parts) < 2:
                        continue
                    at, d, m = float(parts[0]), parts[1], parts[2] if len(parts) > 2 else ""
                    for name, match in STEPS:
                        if name in found:
                            continue
                        # Steps come in order: the answer counted is one after the call.
                        if name == "first answer written" and "app_info asked" not in found:
                            continue
                        if match(d, m):
                            found[name] = (at - started) * 1000
        return found
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def build_trace(work):
    lib = os.path.join(work, "protocol_trace.so")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", lib, os.path.join(HERE, "protocol_trace.c"), "-ldl",
                    "-lpthread"], check=True)
    return lib


def bare_ms(page, display):
    with BareChromium(page, env=display.env(), binding="brindleIpc") as b:
        answered = b.answer_first_call({"version": "bare"})
        took = (answered - b.started_at) * 1000
        # The page got it: the answer is one it can read.
        deadline = time.monotonic() + BOUND_S
        while b.eval("window.answered && window.answered.ok.version") != "bare":
            if time.monotonic() > deadline:
                raise RuntimeError("the bare page never read its answer")
            time.sleep(0.01)
        return took


def build_clock(work):
    lib = os.path.join(work, "answer_clock.so")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", lib, os.path.join(HERE, "answer_clock.c"), "-ldl"],
                   check=True)
    return lib


def runs_text(xs):
    return ", ".join("%.0f" % x for x in xs)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--program", required=True)
    p.add_argument("--runs", type=int, default=7)
    p.add_argument("--timeline", action="store_true")
    a = p.parse_args()
    work = tempfile.mkdtemp(prefix="bench-start-up-")
    try:
        lib = build_clock(work)
        page = binding_page(work)
        program = Program(os.path.abspath(a.program), work, lib)
        floors = [program.version_ms() for _ in range(a.runs)]
        mine, theirs = [], []
        with Display() as d:
            time.sleep(0.5)
            first = program.first_answer_ms(d)  # makes the profile
            for _ in range(a.runs):
                # Alternated, so that a busy moment of the machine falls on both.
                mine.append(program.first_answer_ms(d))
                theirs.append(bare_ms(page, d))
            steps = timeline(program, d, build_trace(work)) if a.timeline else None
        m, t, f = statistics.median(mine), statistics.median(theirs), statistics.median(floors)
        ratio = m / t
        print("start_up: exec to the first IPC answer, median of %d" % a.runs)
        print("  brindle          %7.1f ms  (runs: %s)" % (m, runs_text(mine)))
        print("  bare chromium    %7.1f ms  (runs: %s)" % (t, runs_text(theirs)))
        print("  first start      %7.1f ms  (no profile yet, one run)" % first)
        print("  --version floor  %7.1f ms  (runs: %s)" % (f, runs_text(floors)))
        print("  ratio            %7.2f     target <= %.1f: %s" % (ratio, RATIO_TARGET,
                                                                   "met" if ratio <= RATIO_TARGET else "MISSED"))
        print("  absolute         %7.1f ms  target < %.0f ms: %s" % (m, ABSOLUTE_TARGET_MS,
                                                                     "met" if m < ABSOLUTE_TARGET_MS else "MISSED"))
        if steps is not None:
            print("  timeline of one more start (ms from the spawn, load %.1f):" % os.getloadavg()[0])
            last = 0.0
            for name, _ in STEPS:
                if name in steps:
                    print("    %7.0f  (+%5.0f)  %s" % (steps[name], steps[name] - last, name))
                    last = steps[name]
                else:
                    print("        -              %s" % name)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
