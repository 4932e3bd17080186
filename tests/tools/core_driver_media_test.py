#!/usr/bin/env python3
"""Media as a new user meets it, through core_driver against the standalone
test instance (its own name a guild host): a picture of a message fetched
into the cache and fetched again from it, a PDF refused by the fetch and
saved by the export with --save-to (bytes, origin attribute), a phone
photo set as the avatar and removed, then the export cancelled under
--save-cancel.

    core_driver_media_test.py CORE_DRIVER TEST_INSTANCE SOURCE_DIR
"""
import base64
import hashlib
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

driver_bin, instance_bin, source_dir = sys.argv[1], sys.argv[2], sys.argv[3]
work = tempfile.mkdtemp()
env = dict(os.environ, BRINDLE_CREDENTIAL_DIR=os.path.join(work, "credentials"),
           XDG_CONFIG_HOME=os.path.join(work, "config"))
failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(f"{what}: {detail}")


class Driver:
    """One core_driver process: one request a line, answers in order, events aside."""

    def __init__(self, data, *extra):
        self.proc = subprocess.Popen([driver_bin, "--data-dir", data, *extra], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=open(os.path.join(work, "driver.log"), "a"),
                                     env=env, text=True)
        self.answers = queue.Queue()
        self.events = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            got = json.loads(line)
            if "event" in got:
                self.events.append(got["event"])
            else:
                self.answers.put(got)

    def call(self, request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        return self.answers.get(timeout=60)

    def close(self):
        self.proc.stdin.close()
        check("driver exit", self.proc.wait(timeout=60) == 0)

    def ready_events(self):
        return [(e["kind"], e["sha256"]) for e in self.events if e.get("type") == "media.ready"]


def fixture(name):
    with open(os.path.join(source_dir, "tests", "fixtures", "images", name), "rb") as f:
        return f.read()


# The own instance announces the community role, so that a restored session
# connects it as a guild host again.
config = {"port": 0, "name": "localhost", "certificate": "self-signed", "roles": ["account", "community"],
          "accounts": [{"handle": "alice", "password": "alice long password"}], "guild": {}}
config_path = os.path.join(work, "instance.json")
with open(config_path, "w") as f:
    json.dump(config, f)
inst = subprocess.Popen([instance_bin, "--config", config_path, "--control"], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, text=True)


def control(*words):
    inst.stdin.write(json.dumps(list(words)) + "\n")
    inst.stdin.flush()
    answer = json.loads(inst.stdout.readline())
    check(f"control {words[0]}", "ok" in answer, answer)
    return answer.get("ok")


try:
    ready = json.loads(inst.stdout.readline())
    origin, pin, port = ready["origin"], ready["pin"], ready["port"]
    data = os.path.join(work, "data")
    saved = os.path.join(work, "Downloads")
    os.makedirs(saved)
    host_ref = {"origin": origin, "host": "localhost", "port": port, "pin": pin, "lan": None}

    d = Driver(data, "--save-to", saved)
    login = d.call({"op": "account.login", "handle": "alice@localhost", "password": "alice long password",
                    "replace_device": False, "host": host_ref})
    check("login", (login.get("ok") or {}).get("kind") == "ok", login)
    view = d.call({"op": "guild.create", "name": "Photos"}).get("ok")
    check("a guild on the own instance", view and view["host"] == origin, view)

    picture = os.path.join(source_dir, "tests", "fixtures", "images", "orient_1.jpg")
    picture_sha = control("put_attachment_file", "localhost", picture)
    check("the picture's name", picture_sha == hashlib.sha256(fixture("orient_1.jpg")).hexdigest(), picture_sha)
    source = {"kind": "attachment", "host": origin, "sha256": picture_sha}
    answer = d.call({"op": "media.fetch", "source": source})
    check("the picture fetched", answer == {"ok": None}, answer)
    cached = [os.path.join(r, f) for r, _, fs in os.walk(data) for f in fs if f == picture_sha]
    check("the picture is in the cache", len(cached) == 1 and open(cached[0], "rb").read() == fixture("orient_1.jpg"),
          cached)
    answer = d.call({"op": "media.fetch", "source": source})
    check("the picture again, from the cache", answer == {"ok": None}, answer)
    # Events are printed beside the answers: give the second one a moment.
    for _ in range(100):
        if len(d.ready_events()) >= 2:
            break
        time.sleep(0.05)
    check("each fetch announced", d.ready_events() == [("attachment", picture_sha)] * 2, d.ready_events())

    pdf_sha = control("put_attachment_file", "localhost", os.path.join(source_dir, "tests", "fixtures", "images",
                                                                        "doc.pdf"))
    answer = d.call({"op": "media.fetch", "source": {"kind": "attachment", "host": origin, "sha256": pdf_sha}})
    check("a PDF is not fetched", (answer.get("err") or {}).get("detail") == "media: not a PNG/JPEG/GIF/WebP", answer)
    answer = d.call({"op": "attachment.export", "host": origin, "sha256": pdf_sha, "name": "Q1/report.pdf"})
    check("the PDF exported", answer == {"ok": {"saved": True, "size": len(fixture("doc.pdf"))}}, answer)
    path = os.path.join(saved, "Q1_report.pdf")
    check("the file holds the PDF", os.path.exists(path) and open(path, "rb").read() == fixture("doc.pdf"),
          os.listdir(saved))
    if os.path.exists(path):
        mark = os.getxattr(path, "user.xdg.origin.url").decode()
        check("the file says where it came from", mark == f"{origin}/guild/v1/attachments/{pdf_sha}", mark)

    # A phone photo (turned by its EXIF orientation) as the avatar, then removed.
    photo = fixture("orient_6.jpg")
    seen_before = len(d.events)
    answer = d.call({"op": "profile.set_avatar",
                     "file": {"name": "IMG_0001.JPG", "bytes_b64": base64.urlsafe_b64encode(photo).decode()}})
    avatar = (answer.get("ok") or {}).get("avatar_sha256")
    check("the photo is the avatar", avatar is not None, answer)
    for _ in range(100):
        if any(e.get("type") == "profile.updated" for e in d.events):
            break
        time.sleep(0.05)
    # The account stream may publish the profile again later; the first one
    # comes after the avatar is in the cache.
    kinds = [e["type"] if e["type"] == "profile.updated" else (e.get("kind"), e.get("sha256"))
             for e in d.events[seen_before:] if e.get("type") in ("media.ready", "profile.updated")]
    check("shown from the cache before the profile says so", kinds[:2] == [("avatar", avatar), "profile.updated"],
          kinds)
    answer = d.call({"op": "media.fetch", "source": {"kind": "avatar", "host": origin, "sha256": avatar}})
    check("the avatar from the cache", answer == {"ok": None}, answer)
    answer = d.call({"op": "profile.remove_avatar"})
    check("the avatar removed", "ok" in answer and answer["ok"].get("avatar_sha256") is None, answer)
    d.close()

    # The same profile, the dialog cancelled, once the host is live again.
    d = Driver(data, "--save-cancel")
    status = d.call({"op": "app.status"}).get("ok") or {}
    check("still logged in", status.get("profile", {}).get("state") == "logged_in", status)
    for _ in range(200):
        listed = d.call({"op": "guild.list"}).get("ok") or []
        if any(g["host"] == origin and "stale" not in g for g in listed):
            break
        time.sleep(0.1)
    answer = d.call({"op": "attachment.export", "host": origin, "sha256": pdf_sha, "name": "again.pdf"})
    check("a cancelled export", answer == {"ok": {"saved": False, "size": 0}}, answer)
    check("nothing more saved", os.listdir(saved) == ["Q1_report.pdf"], os.listdir(saved))
    d.close()
finally:
    inst.stdin.close()
    inst.terminate()
    inst.wait(timeout=30)

shutil.rmtree(work, ignore_errors=True)
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
