#!/usr/bin/env python3
"""The update road through core_driver against the standalone test instance:
a profile bound to the instance (pinned) checks its feed, downloads and
stages a signed release, has it checked again for the hand-over, reads the
status and forgets the last outcome; then the feed's faults, the busy flag
and a cancelled download; then, on an instance whose certificates come from
a test CA, the pinned road that no longer matches and its WebPKI retry.

    core_driver_update_test.py CORE_DRIVER TEST_INSTANCE
"""
import json
import os
import sys
import zipfile

from driver_rig import Rig, login, wait_for

rig = Rig(sys.argv[1], sys.argv[2])
check, ok = rig.check, rig.ok
RUNNING = "0.9.9"
NEW = "0.10.0"  # newer by number, not by text
FILE = f"Brindle-{NEW}-linux-x64.zip"
PACKAGE_PATH = f"/app/{FILE}"
ACCOUNT = {"handle": "alice", "password": "alice long password"}
OTHER = {"handle": "bob", "password": "bob's long password"}


def make_package(path, with_program=True):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        if with_program:
            z.writestr("Brindle/brindle", b"#!/bin/sh\necho new\n" * 50)
        z.writestr("Brindle/resources/app.dat", os.urandom(20000))
    return path


def log_since(mark):
    with open(rig.log_path, errors="replace") as f:
        return f.read()[mark:]


def log_mark():
    return os.path.getsize(rig.log_path) if os.path.exists(rig.log_path) else 0


def profile_dir(data):
    marker = os.path.join(data, "active-profile.txt")
    if os.path.exists(marker):
        with open(marker) as f:
            return os.path.join(data, "profiles", f.read().strip())
    return data


def staged_names(data):
    staged = os.path.join(profile_dir(data), "updates", "staged")
    return sorted(os.listdir(staged)) if os.path.isdir(staged) else []


def state(answer):
    return (answer.get("ok") or {}).get("state"), (answer.get("ok") or {}).get("reason")


package = make_package(rig.path("package.zip"))
inst = rig.instance({"port": 0, "name": "localhost", "certificate": "self-signed", "roles": ["account"],
                     "accounts": [ACCOUNT]}, control=True)
try:
    data = rig.path("data")
    args = ["--data-dir", data, "--origin", inst.origin, "--pin", inst.pin, "--resolve", f"localhost={inst.port}",
            "--version", RUNNING, "--update-key", inst.ready["update_key"]]
    d = rig.driver(*args)
    check("fresh profile: no feed", ok("check unbound", d.call({"op": "update.check"})) == {"state": "unconfigured"})
    check("fresh profile: nothing to download",
          state(d.call({"op": "update.download"})) == ("failed", "no_update"))
    login(rig, d, inst)

    mark = log_mark()
    check("nothing published", ok("check 404", d.call({"op": "update.check"})) ==
          {"state": "up_to_date", "current": RUNNING, "latest": None})
    check("nothing published: no download", state(d.call({"op": "update.download"})) == ("failed", "no_update"))
    check("a 404 is no failure", "update check failed" not in log_since(mark), log_since(mark))

    inst.command("update_publish", RUNNING, package, "Rien.", "Nothing.")
    check("the running version", ok("check same", d.call({"op": "update.check"})) ==
          {"state": "up_to_date", "current": RUNNING, "latest": RUNNING})
    check("the running version: no download", state(d.call({"op": "update.download"})) == ("failed", "no_update"))

    inst.command("update_publish", NEW, package, "Corrections.", "Fixes.")
    offer = ok("check new", d.call({"op": "update.check"}))
    check("0.10.0 is offered over 0.9.9", offer == {"state": "available", "offer": {
        "version": NEW, "current": RUNNING, "size": os.path.getsize(package),
        "notes": {"fr": "Corrections.", "en": "Fixes."}, "staged": False}}, offer)
    check("download", d.call({"op": "update.download"}) == {"ok": {"state": "ok", "version": NEW}})
    check("the staged pair", staged_names(data) == sorted([FILE, "latest.json"]), staged_names(data))
    with open(os.path.join(profile_dir(data), "updates", "staged", FILE), "rb") as f, open(package, "rb") as g:
        check("the package byte for byte", f.read() == g.read())
    check("one package fetch", inst.command("traffic_count", PACKAGE_PATH) == 1)
    again = ok("check staged", d.call({"op": "update.check"}))
    check("offered as staged", again and again["offer"]["staged"] is True, again)
    check("download again", d.call({"op": "update.download"}) == {"ok": {"state": "ok", "version": NEW}})
    check("no second package fetch", inst.command("traffic_count", PACKAGE_PATH) == 1)
    check("status", ok("status", d.call({"op": "update.status"})) ==
          {"current": RUNNING, "staged": NEW, "last_result": None})
    check("install", d.call({"op": "update.install"}) == {"ok": {"state": "ok", "version": NEW}})
    check("install leaves the pair", staged_names(data) == sorted([FILE, "latest.json"]), staged_names(data))

    # The manifest's length: the envelope limit, then the fetch limit.
    for size, want in [(32768, ("available", None)), (32769, ("failed", "bad_manifest")),
                       (65537, ("failed", "unreachable"))]:
        inst.command("update_publish", NEW, package, "Corrections.", "Fixes.")
        inst.command("update_pad", str(size))
        check(f"manifest of {size} bytes", state(d.call({"op": "update.check"})) == want)
    inst.command("update_publish", NEW, package, "Corrections.", "Fixes.")

    # A package changed on disk: refused and thrown away.
    with open(os.path.join(profile_dir(data), "updates", "staged", FILE), "r+b") as f:
        f.seek(100)
        b = f.read(1)
        f.seek(100)
        f.write(bytes([b[0] ^ 1]))
    check("tampered staged package", state(d.call({"op": "update.install"})) == ("failed", "bad_package"))
    check("staged emptied", staged_names(data) == [], staged_names(data))
    check("status after", ok("status 2", d.call({"op": "update.status"}))["staged"] is None)
    check("nothing staged", state(d.call({"op": "update.install"})) == ("failed", "not_staged"))

    # Failed fetches and checks write nothing.
    inst.command("update_fault", "/app/latest.json", "500")
    check("feed 500", state(d.call({"op": "update.check"})) == ("failed", "unreachable"))
    check("feed 500 download", state(d.call({"op": "update.download"})) == ("failed", "unreachable"))
    inst.command("update_fault", "", "clear")
    inst.command("update_tamper")
    check("served package differs", state(d.call({"op": "update.download"})) == ("failed", "bad_package"))
    inst.command("update_publish", NEW, make_package(rig.path("no-program.zip"), False), "a", "b")
    check("package without the program", state(d.call({"op": "update.download"})) == ("failed", "bad_package"))
    inst.command("update_publish_raw", '{"format":1,"manifest":"{}","signature":"' + "A" * 86 + '"}')
    check("bad signature", state(d.call({"op": "update.check"})) == ("failed", "bad_signature"))
    check("nothing written", staged_names(data) == [], staged_names(data))

    # Two downloads at once; then one cancelled in the middle of its package.
    inst.command("update_publish", NEW, package, "Corrections.", "Fixes.")
    inst.command("update_fault", PACKAGE_PATH, "delay:1500")
    before = int(inst.command("traffic_count", PACKAGE_PATH))
    d.start({"op": "update.download"})
    wait_for(lambda: int(inst.command("traffic_count", PACKAGE_PATH)) > before, tries=200)
    check("second download is busy", state(d.call({"op": "update.download"})) == ("failed", "busy"))
    first = d.beside.get(timeout=60)
    check("the first ends", first == {"async": 1, "ok": {"state": "ok", "version": NEW}}, first)

    d.call({"op": "update.install"})  # keeps the pair: empty it by hand
    for name in staged_names(data):
        os.remove(os.path.join(profile_dir(data), "updates", "staged", name))
    inst.command("update_fault", PACKAGE_PATH, "delay:30000")
    before = int(inst.command("traffic_count", PACKAGE_PATH))
    d.start({"op": "update.download"})
    wait_for(lambda: int(inst.command("traffic_count", PACKAGE_PATH)) > before, tries=200)
    d._write("!2")
    # However the cancelled fetch ends (a cancelled answer, a failed fetch),
    # the download ends with it: nothing written, the flag given back.
    cancelled = d.beside.get(timeout=20)
    check("the cancelled download ends", cancelled.get("async") == 2 and
          (cancelled.get("ok") or {}).get("state") != "ok", cancelled)
    check("a cancelled download writes nothing", staged_names(data) == [], staged_names(data))
    inst.command("update_fault", "", "clear")
    check("the flag is free again", d.call({"op": "update.download"}) == {"ok": {"state": "ok", "version": NEW}})
    d.close()

    # The updater step's outcome, and the next start filling in its notes.
    updates = os.path.join(profile_dir(data), "updates")
    with open(os.path.join(updates, "result.json"), "w") as f:
        json.dump({"ok": True, "from": RUNNING, "to": NEW, "rolled_back": False, "reason": None, "at_ms": 1}, f)
    mark = log_mark()
    d = rig.driver(*args[:-4], "--version", NEW, "--update-key", inst.ready["update_key"])
    status = ok("status after update", d.call({"op": "update.status"}))
    check("notes kept at start", "release notes of the installed version kept at start" in log_since(mark),
          log_since(mark))
    check("the last result", status and status["current"] == NEW and status["staged"] is None and
          status["last_result"] == {"ok": True, "from": RUNNING, "to": NEW, "rolled_back": False, "reason": None,
                                    "at_ms": 1, "notes": {"fr": "Corrections.", "en": "Fixes."}}, status)
    check("install of the installed version", state(d.call({"op": "update.install"})) == ("failed", "downgrade"))
    check("ack", d.call({"op": "update.ack"}) == {"ok": None})
    check("ack twice", d.call({"op": "update.ack"}) == {"ok": None})
    check("no last result", ok("status after ack", d.call({"op": "update.status"}))["last_result"] is None)
    d.close()
finally:
    inst.stop()

# The escape hatch, on an instance whose leaf comes from a test CA.
ca_dir = rig.path("certs")
inst = rig.instance({"port": 0, "name": "localhost", "certificate": "test-ca", "cert_dir": ca_dir,
                     "roles": ["account"], "accounts": [ACCOUNT, OTHER]}, control=True)
try:
    ca = inst.ready["ca"]
    key = ["--update-key", inst.ready["update_key"], "--version", RUNNING, "--resolve", f"localhost={inst.port}"]
    pinned = ["--data-dir", rig.path("pinned"), "--origin", inst.origin, "--pin", inst.pin, *key]
    d = rig.driver(*pinned, "--scoped-ca", ca)
    login(rig, d, inst)
    d.close()
    inst.command("update_publish", NEW, package, "Corrections.", "Fixes.")
    inst.command("renew_leaf")  # the stored pin no longer matches; the CA still vouches for the leaf
    d = rig.driver(*pinned, "--scoped-ca", ca)  # no connection kept from before the renewal
    mark = log_mark()
    check("through the escape hatch", state(d.call({"op": "update.check"})) == ("available", None))
    lines = log_since(mark)
    check("the retry is logged", "WARN vellum_core::update: update fetch failed on the pinned TLS: one retry with "
          "WebPKI" in lines and "code=PinMismatch" in lines, lines)
    check("the hatch is logged", "update fetch through the escape hatch (the signature and sha256 checks still "
          "apply)" in lines, lines)
    mark = log_mark()
    check("download through the hatch", d.call({"op": "update.download"}) == {"ok": {"state": "ok", "version": NEW}})
    lines = [l for l in log_since(mark).splitlines() if "purpose=app-update-download" in l and "vellum_core::update" in l]
    check("the package goes straight to WebPKI", len(lines) == 1 and "escape hatch (the signature" in lines[0], lines)
    d.close()

    d = rig.driver(*pinned)  # the CA is no longer trusted
    mark = log_mark()
    check("untrusted", state(d.call({"op": "update.check"})) == ("failed", "untrusted"))
    check("the hatch failed too", "update fetch failed through the escape hatch too" in log_since(mark),
          log_since(mark))
    d.close()

    unpinned = ["--data-dir", rig.path("unpinned"), "--origin", inst.origin, *key]
    d = rig.driver(*unpinned, "--scoped-ca", ca)
    answer = d.call({"op": "account.login", "handle": "bob@localhost", "password": OTHER["password"],
                     "replace_device": False, "host": {**inst.host_ref(), "pin": None}})
    check("login without a pin", (answer.get("ok") or {}).get("kind") == "ok", answer)
    d.close()
    d = rig.driver(*unpinned)
    mark = log_mark()
    check("unpinned and untrusted", state(d.call({"op": "update.check"})) == ("failed", "untrusted"))
    check("one attempt only", "one retry with WebPKI" not in log_since(mark), log_since(mark))
    d.close()
finally:
    inst.stop()

rig.finish()
