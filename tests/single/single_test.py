#!/usr/bin/python3
"""One running program per data folder, between real processes: the probe
(the running program's side with a recording shell) against raw socket
peers, peers of another user, and the real program as the second start;
then two real programs under Xvfb.

Each case has a short folder of its own holding XDG_RUNTIME_DIR (the socket
path must stay within 107 bytes) and a hard link of the program, whose data
folder is `data` beside it. Where a start must go on after the single-instance
step, its data folder is a plain file: the start then ends at once with 5 on
the data-folder probe, which comes after that step.

Environment: BRINDLE_PROGRAM, SINGLE_PROBE, SOURCE_DIR.
"""
import fcntl
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

PROGRAM = os.environ["BRINDLE_PROGRAM"]
PROBE = os.environ["SINGLE_PROBE"]
IN_CI = bool(os.environ.get("CI"))
NOBODY = 65534
# Generous bounds for waits on other processes (a chromium start on a busy
# two-core machine can take half a minute); nothing is timed.
WAIT = 90


def need(test, *programs):
    missing = [p for p in programs if shutil.which(p) is None]
    if missing:
        if IN_CI:
            test.fail(f"{', '.join(missing)} missing, and CI is set (run scripts/setup)")
        test.skipTest(f"{', '.join(missing)} missing")


def need_root(test):
    if os.geteuid() != 0:
        if IN_CI:
            test.fail("the other-user cases need root to start a child as another user")
        test.skipTest("not root")


class Lines:
    """Collects a stream's lines on a thread of its own."""

    def __init__(self, stream):
        self.lines = []
        self._cv = threading.Condition()
        self._t = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._t.start()

    def _read(self, stream):
        for line in stream:
            with self._cv:
                self.lines.append(line.rstrip("\n"))
                self._cv.notify_all()

    def join(self):
        self._t.join(WAIT)

    def wait_for(self, fragment, count=1):
        end = time.monotonic() + WAIT
        with self._cv:
            while time.monotonic() < end:
                found = [l for l in self.lines if fragment in l]
                if len(found) >= count:
                    return found
                self._cv.wait(0.2)
        raise AssertionError(f"no {fragment!r} in {self.lines}")

    def having(self, fragment):
        with self._cv:
            return [l for l in self.lines if fragment in l]


class Case:
    """A case's folders: the runtime folder, the program and its data folder."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="bs-", dir="/tmp")
        self.run_dir = os.path.join(self.root, "run")
        os.makedirs(self.run_dir)
        os.makedirs(os.path.join(self.root, "tmp"))
        app = os.path.join(self.root, "app")
        os.makedirs(app)
        self.exe = os.path.join(app, "brindle")
        try:
            os.link(PROGRAM, self.exe)
        except OSError:
            shutil.copy2(PROGRAM, self.exe)
        self.data = os.path.join(app, "data")
        self.folder = os.path.join(self.run_dir, "brindle")
        name = "Brindle-" + hashlib.sha256(self.data.encode()).hexdigest()[:16]
        self.socket = os.path.join(self.folder, name)
        self.lock = self.socket + ".lock"
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "BRINDLE_RESTARTED")}
        self.env.update(XDG_RUNTIME_DIR=self.run_dir, TMPDIR=os.path.join(self.root, "tmp"), LANG="en_US.UTF-8",
                        XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                        BRINDLE_CREDENTIAL_DIR=os.path.join(self.root, "credentials"))

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def data_is_a_file(self):
        with open(self.data, "w") as d:
            d.write("not a folder")

    def start_program(self, *args, env=None):
        return subprocess.Popen([self.exe, *args], env={**self.env, **(env or {})}, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def program(self, *args, env=None):
        p = self.start_program(*args, env=env)
        out, err = p.communicate(timeout=120)
        return p.returncode, err


class Probe:
    def __init__(self, case, *args):
        self.p = subprocess.Popen([PROBE, "--data-dir", case.data, *args], env=case.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.log = Lines(self.p.stderr)
        self.first = self.p.stdout.readline().strip()

    def ask(self, command):
        self.p.stdin.write(command + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().strip()

    def ask_until(self, command, expected):
        """The log line of a hand-over comes before its delivery to the page,
        so a count asked right after it may still be the old one."""
        deadline = time.monotonic() + WAIT
        while (got := self.ask(command)) != expected and time.monotonic() < deadline:
            time.sleep(0.05)
        return got

    def stop(self):
        if self.p.poll() is None:
            self.p.stdin.close()
            self.p.wait(timeout=WAIT)
        self.log.join()
        for stream in (self.p.stdin, self.p.stdout, self.p.stderr):
            stream.close()


def exchange(path, data, *, shut=False, pieces=None):
    """Connects, sends, and reads until the server closes: its whole answer."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(WAIT)
        s.connect(path)
        if pieces:
            for i in range(0, len(data), pieces):
                s.sendall(data[i:i + pieces])
                time.sleep(0.01)
        else:
            s.sendall(data)
        if shut:
            s.shutdown(socket.SHUT_WR)
        answer = b""
        while True:
            got = s.recv(64)
            if not got:
                return answer
            answer += got


def line(link):
    import json
    return (json.dumps({"v": 1, "link": link}, separators=(",", ":"), ensure_ascii=False) + "\n").encode()


class Base(unittest.TestCase):
    def setUp(self):
        self.case = Case()
        self.addCleanup(self.case.remove)

    def probe(self, *args):
        p = Probe(self.case, *args)
        self.addCleanup(p.stop)
        self.assertEqual(p.first, "owner")
        return p


class RawPeers(Base):
    def test_each_bad_line_is_refused_and_the_server_goes_on(self):
        probe = self.probe()
        head = b'{"v":1,"link":"x","pad":"'
        cases = [
            ("no line feed", b'{"v":1,"link":null}', True, "no newline"),
            ("1,025 bytes", head + b"p" * (1025 - len(head) - 3) + b'"}\n', False, "message too long"),
            ("version 2", b'{"v":2,"link":null}\n', False, "unknown message version"),
            ("text after the object", b'{"v":1} more\n', False, "not a message"),
            ("a key twice", b'{"v":1,"v":1}\n', False, "not a message"),
            ("a fractional version", b'{"v":1.0,"link":null}\n', False, "not a message"),
            ("513 characters", line("a" * 513), False, "link too long"),
            ("400 characters of three bytes", line("\u20ac" * 400), False, "message too long"),
            ("nothing but an end", b"", True, "no newline"),
        ]
        for n, (name, data, shut, why) in enumerate(cases, 1):
            with self.subTest(name):
                self.assertEqual(exchange(self.case.socket, data, shut=shut), b"err\n")
                found = probe.log.wait_for("single instance: message refused", count=n)
                self.assertIn(f"error={why}", found[-1])
        self.assertEqual(probe.ask("events"), "0")
        # Still serving, a line sent in small pieces among them.
        self.assertEqual(exchange(self.case.socket, line("brindle://invite/abc"), pieces=7), b"ok\n")
        self.assertEqual(exchange(self.case.socket, b'[1,"brindle://invite/arr"]\n'), b"ok\n")
        probe.log.wait_for("single instance: launch handed over has_link=true", count=2)
        self.assertEqual(probe.ask("take"), '{"ok":"brindle://invite/arr"}')

    def test_a_silent_client_is_closed_without_an_answer(self):
        probe = self.probe("--message-wait-ms", "300")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(WAIT)
            s.connect(self.case.socket)
            self.assertEqual(s.recv(64), b"")
        probe.log.wait_for("single instance: no message in time")
        self.assertEqual(probe.log.having("message refused"), [])
        self.assertEqual(exchange(self.case.socket, line(None)), b"ok\n")

    def test_a_client_that_leaves_before_the_answer(self):
        probe = self.probe()
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(self.case.socket)
            s.sendall(line("brindle://invite/gone"))
        probe.log.wait_for("single instance: launch handed over")
        self.assertEqual(exchange(self.case.socket, line("brindle://invite/next")), b"ok\n")
        probe.log.wait_for("single instance: launch handed over", count=2)
        self.assertEqual(probe.ask("take"), '{"ok":"brindle://invite/next"}')

    def test_the_socket_of_a_killed_owner_is_taken_over(self):
        first = Probe(self.case)
        self.assertEqual(first.first, "owner")
        first.p.send_signal(signal.SIGKILL)
        first.p.wait()
        first.stop()
        self.assertTrue(os.path.exists(self.case.socket), "the killed owner's socket file stays behind")
        second = self.probe()
        self.assertEqual(exchange(self.case.socket, line("brindle://invite/abc")), b"ok\n")
        second.log.wait_for("single instance: launch handed over has_link=true")
        # A third finds the name taken.
        third = Probe(self.case)
        self.addCleanup(third.stop)
        self.assertEqual(third.first, "not available")


class OtherUser(Base):
    def setUp(self):
        super().setUp()
        need_root(self)

    def test_a_client_of_another_user_is_refused(self):
        probe = self.probe()
        # Opened to the other user for this case only.
        os.chmod(self.case.root, 0o711)
        os.chmod(self.case.run_dir, 0o711)
        os.chmod(self.case.folder, 0o711)
        os.chmod(self.case.socket, 0o666)
        script = ("import socket,sys\n"
                  "s=socket.socket(socket.AF_UNIX);s.connect(sys.argv[1])\n"
                  "s.sendall(b'{\"v\":1,\"link\":\"brindle://invite/abc\"}\\n')\n"
                  "sys.stdout.write(repr(s.recv(64)))\n")
        child = subprocess.run(["/usr/bin/python3", "-c", script, self.case.socket], capture_output=True, text=True,
                               user=NOBODY, group=NOBODY, timeout=WAIT)
        os.chmod(self.case.folder, 0o700)
        self.assertEqual(child.stdout, repr(b"err\n"), child.stderr)
        found = probe.log.wait_for("single instance: message refused")
        self.assertIn("error=the client is not this user", found[0])
        self.assertEqual(probe.ask("take"), '{"ok":null}')

    def test_a_server_of_another_user_fails_the_check_and_the_start_goes_on(self):
        os.makedirs(self.case.folder, mode=0o700)
        with open(self.case.lock, "w"):
            pass
        os.chmod(self.case.lock, 0o666)
        os.chmod(self.case.root, 0o711)
        os.chmod(self.case.run_dir, 0o711)
        os.chmod(self.case.folder, 0o777)
        script = ("import fcntl,socket,sys\n"
                  "l=open(sys.argv[2],'w');fcntl.flock(l,fcntl.LOCK_EX|fcntl.LOCK_NB)\n"
                  "s=socket.socket(socket.AF_UNIX);s.bind(sys.argv[1]);s.listen(4)\n"
                  "print('ready',flush=True);sys.stdin.read()\n")
        server = subprocess.Popen(["/usr/bin/python3", "-c", script, self.case.socket, self.case.lock], user=NOBODY,
                                  group=NOBODY, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(server.stdout.close)
        self.addCleanup(server.wait)
        self.addCleanup(server.stdin.close)
        self.assertEqual(server.stdout.readline().strip(), "ready")
        os.chmod(self.case.folder, 0o700)
        self.case.data_is_a_file()
        rc, err = self.case.program("brindle://invite/abc")
        self.assertEqual(rc, 5, err)
        self.assertIn("single instance not available: starting without it "
                      "error=the pipe's server is not this Windows user restarted=false", err)
        self.assertNotIn("handed over", err)

    def test_an_unsafe_folder_is_refused(self):
        elsewhere = os.path.join(self.case.run_dir, "elsewhere")

        def link(f):
            os.makedirs(elsewhere, mode=0o700)
            os.symlink(elsewhere, f)

        cases = [
            ("a link", link, "is a symbolic link"),
            ("another owner", lambda f: (os.makedirs(f, mode=0o700), os.chown(f, NOBODY, NOBODY)),
             "belongs to another user"),
            ("open to others", lambda f: (os.makedirs(f), os.chmod(f, 0o755)), "is open to other users (mode 0755)"),
        ]
        self.case.data_is_a_file()
        for name, make, why in cases:
            with self.subTest(name):
                make(self.case.folder)
                try:
                    rc, err = self.case.program()
                    self.assertEqual(rc, 5, err)
                    # The log writes the folder's path as <path>.
                    self.assertIn(f"single instance not available: starting without it error=open: <path> {why}", err)
                    self.assertEqual(os.listdir(elsewhere) if os.path.isdir(elsewhere) else [], [])
                finally:
                    if os.path.islink(self.case.folder):
                        os.unlink(self.case.folder)
                    else:
                        shutil.rmtree(self.case.folder)


class SecondStart(Base):
    """The real program as the second start."""

    def test_the_lines_it_sends(self):
        # A raw server in the probe's place, which records what arrives.
        os.makedirs(self.case.folder, mode=0o700)
        lock = open(self.case.lock, "w")
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(server.close)
        server.bind(self.case.socket)
        server.listen(4)
        server.settimeout(WAIT)
        for args, sent, has_link in (
                (["brindle://invite/abc"], b'{"v":1,"link":"brindle://invite/abc"}\n', "true"),
                ([], b'{"v":1,"link":null}\n', "false"),
                (['brindle://invite/"q"\u00e9'], '{"v":1,"link":"brindle://invite/\\"q\\"\u00e9"}\n'.encode(),
                 "true")):
            with self.subTest(args=args):
                p = self.case.start_program(*args)
                conn, _ = server.accept()
                with conn:
                    got = b""
                    while not got.endswith(b"\n"):
                        piece = conn.recv(64)
                        if not piece:
                            break
                        got += piece
                    conn.sendall(b"ok\n")
                out, err = p.communicate(timeout=WAIT)
                self.assertEqual(got, sent)
                self.assertEqual(p.returncode, 0, err)
                self.assertIn(f"handed over to the running Brindle has_link={has_link}", err)

    def test_hands_over_to_the_running_program(self):
        probe = self.probe()
        rc, err = self.case.program("brindle://invite/abc")
        self.assertEqual(rc, 0, err)
        self.assertIn("handed over to the running Brindle has_link=true", err)
        probe.log.wait_for("single instance: launch handed over has_link=true")
        self.assertEqual(probe.ask("requests"), "show_and_focus")
        self.assertEqual(probe.ask_until("events", "1"), "1")
        self.assertFalse(os.path.exists(self.case.data), "a handed-over start makes no data folder")

        # Links A then B before the page takes one: B, then nothing.
        for link in ("brindle://invite/a", "brindle://invite/b"):
            rc, err = self.case.program(link)
            self.assertEqual(rc, 0, err)
        probe.log.wait_for("single instance: launch handed over", count=3)
        # B's link is kept before its event is sent, so once both events are
        # in the link taken is B's.
        self.assertEqual(probe.ask_until("events", "3"), "3")
        self.assertEqual(probe.ask("take"), '{"ok":"brindle://invite/b"}')
        self.assertEqual(probe.ask("take"), '{"ok":null}')

        rc, err = self.case.program()
        self.assertEqual(rc, 0, err)
        self.assertIn("handed over to the running Brindle has_link=false", err)
        probe.log.wait_for("single instance: launch handed over has_link=false")
        self.assertEqual(probe.ask_until("events", "4"), "4")

    def test_a_restarted_start_claims_once_its_predecessor_lets_go(self):
        probe = self.probe()
        self.case.data_is_a_file()
        p = self.case.start_program("brindle://invite/abc", env={"BRINDLE_RESTARTED": "1"})
        time.sleep(1.5)  # the predecessor takes its time to leave
        self.assertEqual(probe.ask("release"), "released")
        out, err = p.communicate(timeout=WAIT)
        # It went on as the owner: no hand-over, no warning, and it reached
        # the data-folder probe.
        self.assertEqual(p.returncode, 5, err)
        self.assertNotIn("handed over", err)
        self.assertNotIn("single instance not available", err)
        self.assertEqual(probe.log.having("launch handed over"), [])

    def test_a_restarted_start_hands_over_when_its_predecessor_stays(self):
        probe = self.probe()
        rc, err = self.case.program("brindle://invite/abc", env={"BRINDLE_RESTARTED": "1"})
        self.assertEqual(rc, 0, err)
        # A restarted process never carries a start-up link.
        self.assertIn("handed over to the running Brindle has_link=false", err)
        probe.log.wait_for("single instance: launch handed over has_link=false")
        self.assertEqual(probe.ask("take"), '{"ok":null}')

    def test_a_leaving_program_refuses_and_the_start_goes_on(self):
        probe = self.probe()
        self.assertEqual(probe.ask("leave"), "left")
        self.case.data_is_a_file()
        rc, err = self.case.program("brindle://invite/abc")
        self.assertEqual(rc, 5, err)
        self.assertIn("single instance not available: starting without it "
                      "error=the running Brindle did not acknowledge restarted=false", err)
        found = probe.log.wait_for("single instance: message refused")
        self.assertIn("error=this Brindle is exiting", found[0])
        self.assertEqual(probe.ask("take"), '{"ok":null}')


class XDisplay:
    def __init__(self):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as rf:
            self.name = ":" + rf.readline().strip()
        self.env = {"DISPLAY": self.name}
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env={**os.environ, **self.env},
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Windows map as on a desktop only once the window manager runs.
        for _ in range(100):
            if subprocess.run(["xdotool", "get_desktop"], env={**os.environ, **self.env},
                              capture_output=True).returncode == 0:
                break
            time.sleep(0.05)

    def close(self):
        for p in (self.wm, self.xvfb):
            p.send_signal(signal.SIGTERM)
            p.wait()


class TwoPrograms(Base):
    def test_the_second_program_hands_over_to_the_first(self):
        need(self, "Xvfb", "openbox", "chromium", "xdotool")
        display = XDisplay()
        self.addCleanup(display.close)
        # No test window (--window-rect): this start registers brindle:// for itself.
        data_home = os.path.join(self.case.root, "share")
        env = {**display.env, "XDG_DATA_HOME": data_home}
        first = self.case.start_program(env=env)
        first_err = Lines(first.stderr)

        def stop_first():
            if first.poll() is None:
                first.send_signal(signal.SIGTERM)
                first.wait(timeout=60)
            first_err.join()
            first.stdout.close()
            first.stderr.close()
        self.addCleanup(stop_first)
        log_path = os.path.join(self.case.data, "logs", "brindle.log")
        first_err.wait_for("webview2 browser args")
        self.assertIsNone(first.poll())

        rc, err = self.case.program("brindle://invite/abc", env=env)
        self.assertEqual(rc, 0, err)
        self.assertIn("handed over to the running Brindle has_link=true", err)
        first_err.wait_for("single instance: launch handed over has_link=true")
        with open(log_path, encoding="utf-8", newline="") as log:
            lines = log.read().split("\r\n")
        self.assertTrue(any(l.endswith("single instance: launch handed over has_link=true") for l in lines), lines)
        self.assertIsNone(first.poll(), "the first goes on running")

        # As a user would: a link opened from the desktop reaches the running window.
        need(self, "xdg-open")
        first_err.wait_for("registered for this Brindle.exe")  # the log writes brindle:// as a path
        opened = subprocess.run(["xdg-open", "brindle://invite/from-the-desktop"], env={**self.case.env, **env},
                                capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(opened.returncode, 0, opened.stderr)
        first_err.wait_for("single instance: launch handed over has_link=true", count=2)
        self.assertIsNone(first.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
