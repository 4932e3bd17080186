#!/usr/bin/python3
"""Sending as a new user would, through core_driver against the standalone
test instance: log in, create a guild, post a message with two pictures and
a PDF (progress seen, names and types as the host keeps them), then start a
send of a larger file that the instance reads slowly, cancel it once its
upload is under way, and find only the first message in the channel.

    core_driver_send_test.py CORE_DRIVER TEST_INSTANCE FIXTURES_DIR
"""
import base64
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

driver_bin, instance_bin, fixtures = sys.argv[1], sys.argv[2], sys.argv[3]
work = tempfile.mkdtemp()
env = dict(os.environ, BRINDLE_CREDENTIAL_DIR=os.path.join(work, "credentials"),
           XDG_CONFIG_HOME=os.path.join(work, "config"))
failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(f"{what}: {detail}")


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def fixture(name):
    with open(os.path.join(fixtures, "images", name), "rb") as f:
        return f.read()


class Driver:
    """One core_driver process; answers in order, those of "&" lines aside, events aside."""

    def __init__(self, data):
        self.proc = subprocess.Popen([driver_bin, "--data-dir", data], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=open(os.path.join(work, "driver.log"), "a"),
                                     env=env, text=True)
        self.answers = queue.Queue()
        self.beside = queue.Queue()
        self.events = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            got = json.loads(line)
            if "event" in got:
                self.events.append(got["event"])
            elif "async" in got:
                self.beside.put(got)
            else:
                self.answers.put(got)

    def _write(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def call(self, request):
        self._write(json.dumps(request))
        return self.answers.get(timeout=120)

    def start(self, request):
        self._write("&" + json.dumps(request))

    def progress(self, nonce):
        return [e for e in list(self.events) if e.get("type") == "upload.progress" and e.get("nonce") == nonce]

    def close(self):
        self.proc.stdin.close()
        check("driver exit", self.proc.wait(timeout=60) == 0)


class Instance:
    """The standalone instance with its control input."""

    def __init__(self, config):
        path = os.path.join(work, "instance.json")
        with open(path, "w") as f:
            json.dump(config, f)
        self.proc = subprocess.Popen([instance_bin, "--config", path, "--control"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.ready = json.loads(self.proc.stdout.readline())

    def command(self, *words):
        self.proc.stdin.write(json.dumps(list(words)) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        check(f"instance {words[0]}", "ok" in answer, answer)
        return answer.get("ok")

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def ok(what, answer):
    check(what, "ok" in answer, answer)
    return answer.get("ok")


inst = Instance({"port": 0, "name": "localhost", "certificate": "self-signed", "roles": ["account"],
                 "accounts": [{"handle": "alice", "password": "alice long password"}], "guild": {}})
try:
    origin, pin, port = inst.ready["origin"], inst.ready["pin"], inst.ready["port"]
    d = Driver(os.path.join(work, "data"))
    host_ref = {"origin": origin, "host": "localhost", "port": port, "pin": pin, "lan": None}
    login = d.call({"op": "account.login", "handle": "alice@localhost", "password": "alice long password",
                    "replace_device": False, "host": host_ref})
    check("login", (login.get("ok") or {}).get("kind") == "ok", login)
    view = ok("create", d.call({"op": "guild.create", "name": "Garden"})) or {}
    guild = {"host": origin, "guild_id": view.get("full", {}).get("guild", {}).get("id", "")}
    channel = (view.get("full", {}).get("channels") or [{}])[0].get("id", "")

    # Two pictures and a PDF.
    files = [("holiday", fixture("orient_6.jpg")), ("still.webp", fixture("still.webp")),
             ("notes.pdf", fixture("doc.pdf"))]
    sent = ok("send", d.call({"op": "message.send", "guild": guild, "channel_id": channel,
                              "content": "pictures and notes", "nonce": "first-send",
                              "attachments": [{"name": n, "bytes_b64": b64url(b)} for n, b in files]})) or {}
    got = [(a["name"], a["mime"]) for a in sent.get("attachments", [])]
    check("the files as the host keeps them",
          got == [("holiday.jpg", "image/jpeg"), ("still.webp", "image/webp"),
                  ("notes.pdf", "application/octet-stream")], got)
    check("the message's own nonce", sent.get("nonce") == "first-send", sent)
    # Events are read beside the answers: the last one may come a moment after.
    for _ in range(100):
        events = d.progress("first-send")
        if events and events[-1]["sent"] == events[-1]["total"]:
            break
        time.sleep(0.05)
    check("progress from 0 to the total", len(events) >= 2 and events[0]["sent"] == 0
          and events[-1]["sent"] == events[-1]["total"] > 0, events)

    # A slow upload, cancelled while it runs.
    inst.command("read_uploads_at", "200000")
    d.start({"op": "message.send", "guild": guild, "channel_id": channel, "content": "too slow",
             "nonce": "second-send", "attachments": [{"name": "big.bin", "bytes_b64": b64url(os.urandom(24_000_000))}]})
    for _ in range(600):
        if d.progress("second-send"):
            break
        time.sleep(0.05)
    check("the slow upload started", d.progress("second-send"))
    check("cancel", ok("cancel", d.call({"op": "message.cancel_send", "nonce": "second-send"})) is None)
    cancelled = d.beside.get(timeout=60)
    check("the slow send ends cancelled", (cancelled.get("err") or {}).get("code") == "cancelled"
          and cancelled["err"].get("detail") is None, cancelled)
    check("no final progress for the cancelled send",
          all(e["sent"] < e["total"] for e in d.progress("second-send")), d.progress("second-send"))
    inst.command("read_uploads_at", "0")

    listed = ok("list", d.call({"op": "message.list", "guild": guild, "channel_id": channel})) or []
    check("only the first message was posted", [m["content"] for m in listed] == ["pictures and notes"], listed)
    d.close()
finally:
    inst.stop()

shutil.rmtree(work, ignore_errors=True)
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
