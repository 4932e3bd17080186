#!/usr/bin/env python3
"""The self-update with real processes: core_driver stages a signed package
of the test instance and gets "ok" from update.install; updater_mode, in
the application's place, hands over to its own copy (launch_helper), which
waits for it, checks the staged pair, swaps the program files, starts the
new version and watches it. The program is update_app, whose behaviour is
read from behaviour.txt beside it, so each case installs a package whose
new version does something else: ends well, crashes (a panic's 101, a
SIGSEGV) and is rolled back with the old version running again, or changes
the schema marker before crashing and is kept. Then: a running old program
delaying the swap until it ends, a --wait-pid already gone, and a missing
staged package.

    updater_step_test.py CORE_DRIVER TEST_INSTANCE UPDATER_MODE UPDATE_APP
"""
import json
import os
import shutil
import subprocess
import sys
import zipfile

from driver_rig import Rig, login, wait_for

rig = Rig(sys.argv[1], sys.argv[2])
UPDATER_MODE, UPDATE_APP = sys.argv[3], sys.argv[4]
check, ok = rig.check, rig.ok
OLD = "0.9.9"
NEW = "0.10.0"
FILE = f"Brindle-{NEW}-linux-x64.zip"


def make_package(path, action):
    with open(UPDATE_APP, "rb") as f:
        program = f.read()
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        info = zipfile.ZipInfo("Brindle/brindle")
        info.external_attr = 0o755 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, program)
        z.writestr("Brindle/behaviour.txt", f"new\n{action}\n")
        z.writestr("Brindle/resources/only-new.dat", b"n" * 1000)
    return path


def read(path, default=None):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return default


def helper_running(updates):
    """Whether a process runs the helper copy of this case."""
    helper = os.path.realpath(os.path.join(updates, "helper", "brindle-updater"))
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if os.readlink(f"/proc/{pid}/exe") == helper:
                    return True
            except OSError:
                pass
    return False


class Case:
    """A portable folder with the old version in place and the staged pair."""

    def __init__(self, name, staged, old_action="exit 0"):
        self.name = name
        self.folder = rig.path("cases", name)
        self.data = os.path.join(self.folder, "data")
        self.updates = os.path.join(self.data, "updates")
        os.makedirs(self.updates)
        shutil.copy2(UPDATE_APP, os.path.join(self.folder, "brindle"))
        with open(os.path.join(self.folder, "behaviour.txt"), "w") as f:
            f.write(f"old\n{old_action}\n")
        shutil.copytree(staged, os.path.join(self.updates, "staged"))

    def hand_over(self):
        out = subprocess.run([UPDATER_MODE, "--hand-over", self.folder, self.updates, OLD], env=env,
                             capture_output=True, text=True, timeout=60)
        check(f"{self.name}: handed over", out.returncode == 0 and out.stdout.strip() == "handed over",
              (out.returncode, out.stdout, out.stderr))
        self.wait_helper()

    def wait_helper(self):
        # The helper is detached: it is done once no process runs its copy.
        done = wait_for(lambda: os.path.exists(os.path.join(self.updates, "helper", "brindle-updater"))
                        and not helper_running(self.updates), tries=1200, pause=0.1)
        check(f"{self.name}: the helper ended", done)

    def result(self):
        text = read(os.path.join(self.updates, "result.json"), "null")
        r = json.loads(text)
        if r:
            r.pop("at_ms", None)
            r.pop("notes", None)
        return r

    def log(self):
        return read(os.path.join(self.updates, "update.log"), "")

    def runs(self, want_last=None):
        """The lines of runs.log, once its last line is `want_last`."""
        path = os.path.join(self.data, "runs.log")
        if want_last:
            wait_for(lambda: (read(path, "").splitlines() or [""])[-1] == want_last, tries=300, pause=0.1)
        return read(path, "").splitlines()

    def version_in_place(self):
        return read(os.path.join(self.folder, "behaviour.txt"), "").split("\n")[0]

    def staged(self):
        folder = os.path.join(self.updates, "staged")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def result(ok_, to, rolled_back, reason):
    return {"ok": ok_, "from": OLD, "to": to, "rolled_back": rolled_back, "reason": reason}


inst = rig.instance({"port": 0, "name": "localhost", "certificate": "self-signed", "roles": ["account"],
                     "accounts": [{"handle": "alice", "password": "alice long password"}]}, control=True)
env = dict(rig.env, BRINDLE_UPDATE_KEYS=inst.ready["update_key"])
try:
    data = rig.path("data")
    args = ["--data-dir", data, "--origin", inst.origin, "--pin", inst.pin, "--resolve", f"localhost={inst.port}",
            "--version", OLD, "--update-key", inst.ready["update_key"]]
    d = rig.driver(*args)
    login(rig, d, inst)
    d.close()

    def stage(action):
        """The staged pair of a package whose new version does `action`."""
        inst.command("update_publish", NEW, make_package(rig.path(f"pkg-{len(os.listdir(rig.work))}.zip"), action),
                     "Corrections.", "Fixes.")
        d = rig.driver(*args)
        offer = ok("check", d.call({"op": "update.check"}))
        check("offered", offer and offer["state"] == "available", offer)
        check("download", d.call({"op": "update.download"}) == {"ok": {"state": "ok", "version": NEW}})
        check("install", d.call({"op": "update.install"}) == {"ok": {"state": "ok", "version": NEW}})
        d.close()
        staged = None
        for root, dirs, files in os.walk(data):
            if os.path.basename(root) == "staged" and FILE in files:
                staged = root
        check("the staged pair", staged is not None)
        keep = rig.path(f"staged-{action.replace(' ', '-')}")
        shutil.copytree(staged, keep)
        # so that the next package is fetched, not taken for this one
        for name in os.listdir(staged):
            os.remove(os.path.join(staged, name))
        return keep

    # The new version ends well: swapped, kept, the staged pair emptied.
    well = stage("exit 0")
    c = Case("ends-well", well)
    c.hand_over()
    check("ends well: result", c.result() == result(True, NEW, False, None), c.result())
    check("ends well: the new version in place", c.version_in_place() == "new")
    check("ends well: it ran", c.runs("new ended") == ["new started", "new ended"], c.runs())
    check("ends well: the old version kept aside",
          read(os.path.join(c.folder, "previous", "behaviour.txt"), "").startswith("old")
          and os.path.exists(os.path.join(c.folder, "previous", "brindle")), os.listdir(c.folder))
    record = json.loads(read(os.path.join(c.folder, "previous", "update.json"), "{}"))
    check("ends well: the backup's record", record.get("version") == OLD and record.get("replaced_by") == NEW, record)
    check("ends well: staged emptied", c.staged() == [], c.staged())
    check("ends well: nothing left unpacked", os.listdir(os.path.join(c.updates, "stage")) == [])
    for line in ("updater started from " + OLD, "staged package " + NEW + " verified", "program files swapped",
                 "the new version is running"):
        check(f"ends well: log '{line}'", line in c.log(), c.log())

    # Crashes at start: rolled back, the old version started again.
    for action, code in (("exit 101", "0x00000065"), ("segv", "0xc000000b")):
        c = Case(action.replace(" ", "-"), stage(action))
        c.hand_over()
        check(f"{action}: result", c.result() == result(False, NEW, True, "crashed_on_start"), c.result())
        check(f"{action}: the old version in place", c.version_in_place() == "old")
        check(f"{action}: the new version's only file went with it",
              not os.path.exists(os.path.join(c.folder, "resources", "only-new.dat")), os.listdir(c.folder))
        want = ["new started"] + (["new ended"] if action != "segv" else []) + ["old started", "old ended"]
        check(f"{action}: the old version runs again", c.runs("old ended") == want, c.runs())
        check(f"{action}: the crash logged", f"crashed at start (code {code})" in c.log(), c.log())
        check(f"{action}: staged kept", c.staged() == sorted([FILE, "latest.json"]), c.staged())

    # A schema marker written before the crash: the new version stays, nothing started.
    c = Case("migrated", stage("migrate data/updates/schema.json 320"))
    c.hand_over()
    check("migrated: result", c.result() == result(False, NEW, False, "crashed_on_start"), c.result())
    check("migrated: the new version kept", c.version_in_place() == "new")
    check("migrated: nothing started after", c.runs("new ended") == ["new started", "new ended"], c.runs())
    check("migrated: logged", "NOT rolling back" in c.log(), c.log())

    # The old program still running: the swap waits for it to end.
    c = Case("old-running", well, old_action="sleep 2")
    old = subprocess.Popen([os.path.join(c.folder, "brindle")])
    wait_for(lambda: c.runs() == ["old started"], tries=100)
    c.hand_over()
    old.wait()
    check("old running: result", c.result() == result(True, NEW, False, None), c.result())
    check("old running: swapped only after it ended",
          c.runs("new ended") == ["old started", "old ended", "new started", "new ended"], c.runs())

    # --wait-pid of a process already gone: straight on.
    c = Case("pid-gone", well)
    gone = subprocess.Popen(["true"])
    gone.wait()
    step = subprocess.run([UPDATER_MODE, "--apply-update", "--portable-dir", c.folder, "--updates-dir", c.updates,
                           "--old-version", OLD, "--wait-pid", str(gone.pid)], env=env, timeout=60)
    check("pid gone: exit 0", step.returncode == 0, step.returncode)
    check("pid gone: result", c.result() == result(True, NEW, False, None), c.result())
    check("pid gone: the new version ran", c.runs("new ended") == ["new started", "new ended"], c.runs())

    # The staged package missing: nothing changed, the old version started again.
    c = Case("missing", well)
    os.remove(os.path.join(c.updates, "staged", FILE))
    step = subprocess.run([UPDATER_MODE, "--apply-update", "--portable-dir", c.folder, "--updates-dir", c.updates,
                           "--old-version", OLD, "--wait-pid", str(gone.pid)], env=env, timeout=60)
    check("missing: exit 1", step.returncode == 1, step.returncode)
    check("missing: result", c.result() == {"ok": False, "from": OLD, "to": "", "rolled_back": False,
                                            "reason": "not_staged"}, c.result())
    check("missing: the old version in place", c.version_in_place() == "old")
    check("missing: the old version started again", c.runs("old ended") == ["old started", "old ended"], c.runs())
    check("missing: no backup", not os.path.exists(os.path.join(c.folder, "previous")))

    # Bad arguments: the program's own check.
    bad = subprocess.run([UPDATER_MODE, "--apply-update", "--portable-dir", "relative", "--updates-dir", c.updates,
                          "--old-version", OLD, "--wait-pid", "1"], env=env, capture_output=True, text=True)
    check("bad arguments: exit 2", bad.returncode == 2 and "absolute" in bad.stderr, (bad.returncode, bad.stderr))
finally:
    inst.stop()

rig.finish()
