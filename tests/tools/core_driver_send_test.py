#!/usr/bin/python3
"""Sending as a new user would, through core_driver against the standalone
test instance: log in, create a guild, post a message with two pictures and
a PDF (progress seen, names and types as the host keeps them), then start a
send of a larger file that the instance reads slowly, cancel it once its
upload is under way, and find only the first message in the channel.

    core_driver_send_test.py CORE_DRIVER TEST_INSTANCE FIXTURES_DIR
"""
import base64
import os
import sys

from driver_rig import Rig, login, wait_for

rig = Rig(sys.argv[1], sys.argv[2])
fixtures = sys.argv[3]
check, ok = rig.check, rig.ok


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def fixture(name):
    with open(os.path.join(fixtures, "images", name), "rb") as f:
        return f.read()


def progress(driver, nonce):
    return driver.events_of("upload.progress", nonce=nonce)


inst = rig.instance({"port": 0, "name": "localhost", "certificate": "self-signed", "roles": ["account"],
                     "accounts": [{"handle": "alice", "password": "alice long password"}], "guild": {}},
                    control=True)
try:
    origin = inst.origin
    d = rig.driver("--data-dir", rig.path("data"))
    d.timeout = 120
    login(rig, d, inst)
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
    wait_for(lambda: (lambda e: e and e[-1]["sent"] == e[-1]["total"])(progress(d, "first-send")))
    events = progress(d, "first-send")
    check("progress from 0 to the total", len(events) >= 2 and events[0]["sent"] == 0
          and events[-1]["sent"] == events[-1]["total"] > 0, events)

    # A slow upload, cancelled while it runs.
    inst.command("read_uploads_at", "200000")
    d.start({"op": "message.send", "guild": guild, "channel_id": channel, "content": "too slow",
             "nonce": "second-send", "attachments": [{"name": "big.bin", "bytes_b64": b64url(os.urandom(24_000_000))}]})
    check("the slow upload started", wait_for(lambda: progress(d, "second-send"), tries=600))
    check("cancel", ok("cancel", d.call({"op": "message.cancel_send", "nonce": "second-send"})) is None)
    cancelled = d.beside.get(timeout=60)
    check("the slow send ends cancelled", (cancelled.get("err") or {}).get("code") == "cancelled"
          and cancelled["err"].get("detail") is None, cancelled)
    check("no final progress for the cancelled send",
          all(e["sent"] < e["total"] for e in progress(d, "second-send")), progress(d, "second-send"))
    inst.command("read_uploads_at", "0")

    listed = ok("list", d.call({"op": "message.list", "guild": guild, "channel_id": channel})) or []
    check("only the first message was posted", [m["content"] for m in listed] == ["pictures and notes"], listed)
    d.close()
finally:
    inst.stop()

rig.finish()
