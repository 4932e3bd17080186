#!/usr/bin/env python3
"""An older install's profile taken over by a fresh one, as a new user
would, through core_driver against the standalone test instance, across two
starts of the new install: the old install logs in and joins a guild; the
import is refused while the old program runs; a fresh install stages it,
and its next start applies it while the process before it lets the profile
lock go; the new install is then logged in as the old one was, with its
guild, and the old folder is left as it was.

    core_driver_import_test.py CORE_DRIVER TEST_INSTANCE
"""
import json
import os
import shutil
import subprocess
import sys

from driver_rig import Rig, login, wait_for

rig = Rig(sys.argv[1], sys.argv[2])
check, ok = rig.check, rig.ok
GUILD_HOST = "g2.localhost"
INVITE = "GARDEN2345"


def lines_of(driver_proc_args, *requests, env=None):
    """One run of core_driver: its output lines, events aside."""
    proc = subprocess.run([rig.driver_bin, *driver_proc_args], input="".join(json.dumps(r) + "\n" for r in requests),
                          capture_output=True, text=True, env=env or rig.env, timeout=120)
    check("driver exit %s" % driver_proc_args[-1], proc.returncode == 0, proc.stderr[-2000:])
    got = [json.loads(line) for line in proc.stdout.splitlines() if line.strip()]
    return [g for g in got if "event" not in g]


def profile_lock(data):
    """The active profile's lock file in a data folder (not in a staged copy)."""
    for root, dirs, files in os.walk(data):
        dirs[:] = [d for d in dirs if not d.startswith("import-")]
        if "profile.lock" in files:
            return os.path.join(root, "profile.lock")
    return None


def tree(folder):
    out = {}
    for root, _, files in os.walk(folder):
        for f in files:
            p = os.path.join(root, f)
            if f.endswith(("-wal", "-shm", ".lock")):
                continue
            with open(p, "rb") as fh:
                out[os.path.relpath(p, folder)] = fh.read()
    return out


inst = rig.instance({"port": 0, "name": "localhost", "certificate": "self-signed", "roles": ["account"],
                     "accounts": [{"handle": "alice", "password": "alice long password"}],
                     "guild": {"extra_names": [GUILD_HOST], "join_all": False,
                               "seed": [{"host": GUILD_HOST, "name": "Garden", "invite": INVITE}]}})
sleeper = flocker = None
try:
    port, pin = inst.port, inst.pin
    reach = ["--origin", inst.origin, "--pin", pin, "--resolve", f"localhost={port}", "--resolve", f"{GUILD_HOST}={port}"]
    old = rig.path("old")
    old_data = os.path.join(old, "data")
    new_data = rig.path("new", "data")

    # The old install: logged in, a member of Garden.
    d = rig.driver("--data-dir", old_data, *reach)
    login(rig, d, inst)
    joined = ok("join", d.call({"op": "invite.accept", "text": f"https://{GUILD_HOST}:{port}/i/{INVITE}#pin={pin}"}))
    check("joined", joined and joined["full"]["guild"]["name"] == "Garden", joined)
    old_status = ok("old status", d.call({"op": "app.status"}))
    d.close()
    old_files = tree(old_data)

    # While the old program runs, nothing is staged.
    shutil.copy("/bin/sleep", os.path.join(old, "brindle"))
    sleeper = subprocess.Popen([os.path.join(old, "brindle"), "60"])
    first = lines_of(["--data-dir", new_data, *reach, "--import-from", old],
                     {"op": "app.status"})
    check("refused while the old program runs",
          first and first[0] == {"import": {"err": {"code": "old_running", "text": first[0]["import"]["err"]["text"]}}},
          first)
    check("a fresh profile before", len(first) == 2 and first[1]["ok"]["profile"]["state"] == "fresh", first)
    check("nothing staged", not os.path.exists(os.path.join(new_data, "import-pending")))
    sleeper.kill()
    sleeper.wait()
    sleeper = None

    # The fresh install stages the old folder: the counts of READY.
    staged = lines_of(["--data-dir", new_data, *reach, "--import-from", old], {"op": "app.status"})
    body = (staged[0].get("import") or {}).get("ok") if staged else None
    check("staged", body and body["files"] > 0 and body["bytes"] > 0, staged)
    with open(os.path.join(new_data, "import-pending", "READY")) as f:
        ready = json.load(f)
    check("READY's counts", body and (ready["files"], ready["bytes"], ready["profile_id"])
          == (body["files"], body["bytes"], body["profile_id"]), ready)
    check("still fresh until the next start", len(staged) == 2 and staged[1]["ok"]["profile"]["state"] == "fresh",
          staged)

    # The next start applies it once the process before it lets its lock go.
    lock = profile_lock(new_data)
    check("the new install's profile lock", lock is not None)
    flocker = subprocess.Popen(["flock", lock, "sh", "-c", "echo held; sleep 2"], stdout=subprocess.PIPE, text=True)
    check("the lock held", flocker.stdout.readline().strip() == "held")
    d = rig.driver("--data-dir", new_data, *reach, "--apply-import")
    status = ok("status after", d.call({"op": "app.status"}))
    check("applied", d.startup.get("applied", {}).get("profile_id") == ready["profile_id"], d.startup)
    # The apply came first, and only after the holder had gone.
    check("the holder was gone before the apply", flocker.poll() is not None)
    flocker.wait()
    flocker = None
    check("logged in as the old install", status and status["profile"]["state"] == "logged_in"
          and status["profile"] == old_status["profile"], (status, old_status))
    live = wait_for(lambda: [(g["host"], g["full"]["guild"]["name"])
                             for g in ok("guilds", d.call({"op": "guild.list"})) or [] if "stale" not in g],
                    tries=300, pause=0.1)
    check("its guild, live", live == [(f"https://{GUILD_HOST}:{port}", "Garden")], live)
    d.close()
    check("nothing left staged", not os.path.exists(os.path.join(new_data, "import-pending")))
    check("the old folder as it was", tree(old_data) == old_files)
finally:
    for p in (sleeper, flocker):
        if p and p.poll() is None:
            p.kill()
            p.wait()
    inst.stop()

rig.finish()
