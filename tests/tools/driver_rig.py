"""The rig of the core_driver trials: a scratch folder with its own
credential and config folders, a core_driver process spoken to a request a
line, the standalone test instance (with its control input when asked), and
the failures gathered as the trial goes on rather than at the first one.
"""
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time


class Rig:
    def __init__(self, driver_bin, instance_bin):
        self.driver_bin, self.instance_bin = driver_bin, instance_bin
        self.work = tempfile.mkdtemp()
        self.env = dict(os.environ, BRINDLE_CREDENTIAL_DIR=os.path.join(self.work, "credentials"),
                        XDG_CONFIG_HOME=os.path.join(self.work, "config"))
        self.failures = []
        self.log_path = os.path.join(self.work, "driver.log")

    def check(self, what, ok, detail=""):
        if not ok:
            self.failures.append(f"{what}: {detail}")

    def ok(self, what, answer):
        self.check(what, "ok" in answer, answer)
        return answer.get("ok")

    def err(self, what, answer, code, server=None):
        e = answer.get("err") or {}
        self.check(what, e.get("code") == code and e.get("server") == server, answer)

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def driver(self, *args):
        return Driver(self, list(args))

    def instance(self, config, control=False):
        return Instance(self, config, control)

    def finish(self):
        """Prints the failures (with the drivers' log when there are any) and exits."""
        for f in self.failures:
            print(f)
        if self.failures and os.path.exists(self.log_path):
            with open(self.log_path, errors="replace") as f:
                print("driver log:\n" + f.read()[-4000:])
        shutil.rmtree(self.work, ignore_errors=True)
        sys.exit(1 if self.failures else 0)


def wait_for(probe, tries=100, pause=0.05):
    """Calls probe until it gives something true, and returns its last value."""
    got = probe()
    for _ in range(tries):
        if got:
            break
        time.sleep(pause)
        got = probe()
    return got


class Driver:
    """One core_driver process: answers in order, those of "&" lines aside, events aside."""

    def __init__(self, rig, args, timeout=90):
        self.rig, self.timeout = rig, timeout
        self.proc = subprocess.Popen([rig.driver_bin, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(rig.log_path, "a"), env=rig.env, text=True)
        self.answers = queue.Queue()
        self.beside = queue.Queue()
        self.events = []
        self.relay = None  # {"port", "token"} of a driver started with --relay
        self.startup = {}  # the "applied" and "import" lines of --apply-import and --import-from
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            got = json.loads(line)
            if "event" in got:
                self.events.append(got["event"])
            elif "async" in got:
                self.beside.put(got)
            elif "relay" in got:
                self.relay = got["relay"]
            elif "applied" in got or "import" in got:
                self.startup.update(got)
            else:
                self.answers.put(got)

    def _write(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def call(self, request):
        self._write(json.dumps(request))
        return self.answers.get(timeout=self.timeout)

    def start(self, request):
        """Sends a request whose answer comes aside, in `beside`, while others go on."""
        self._write("&" + json.dumps(request))

    def events_of(self, kind, **fields):
        return [e for e in list(self.events)
                if e.get("type") == kind and all(e.get(k) == v for k, v in fields.items())]

    def close(self):
        self.proc.stdin.close()
        self.rig.check("driver exit", self.proc.wait(timeout=60) == 0)


class Instance:
    """The standalone test instance; `ready` is its first line (origin, pin, port)."""

    def __init__(self, rig, config, control):
        self.rig, self.control = rig, control
        path = rig.path("instance.json")
        with open(path, "w") as f:
            json.dump(config, f)
        self.proc = subprocess.Popen([rig.instance_bin, "--config", path, *(["--control"] if control else [])],
                                     stdin=subprocess.PIPE if control else None, stdout=subprocess.PIPE, text=True)
        self.ready = json.loads(self.proc.stdout.readline())
        self.origin, self.pin, self.port = self.ready["origin"], self.ready["pin"], self.ready["port"]

    def host_ref(self, host="localhost"):
        return {"origin": self.origin, "host": host, "port": self.port, "pin": self.pin, "lan": None}

    def command(self, *words):
        self.proc.stdin.write(json.dumps(list(words)) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        self.rig.check(f"instance {words[0]}", "ok" in answer, answer)
        return answer.get("ok")

    def stop(self):
        if self.control:
            self.proc.stdin.close()
        self.proc.terminate()
        self.proc.wait(timeout=30)


def login(rig, driver, inst, handle="alice", password="alice long password"):
    answer = driver.call({"op": "account.login", "handle": f"{handle}@localhost", "password": password,
                          "replace_device": False, "host": inst.host_ref()})
    rig.check("login", (answer.get("ok") or {}).get("kind") == "ok", answer)
