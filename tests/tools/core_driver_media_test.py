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
import os
import sys

from driver_rig import Rig, login, wait_for

rig = Rig(sys.argv[1], sys.argv[2])
source_dir = sys.argv[3]
check = rig.check


def fixture(name):
    with open(os.path.join(source_dir, "tests", "fixtures", "images", name), "rb") as f:
        return f.read()


def ready_events(driver):
    return [(e["kind"], e["sha256"]) for e in driver.events_of("media.ready")]


# The own instance announces the community role, so that a restored session
# connects it as a guild host again.
inst = rig.instance({"port": 0, "name": "localhost", "certificate": "self-signed", "roles": ["account", "community"],
                     "accounts": [{"handle": "alice", "password": "alice long password"}], "guild": {}},
                    control=True)
control = inst.command
try:
    origin = inst.origin
    data = rig.path("data")
    saved = rig.path("Downloads")
    os.makedirs(saved)
    d = rig.driver("--data-dir", data, "--save-to", saved)
    login(rig, d, inst)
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
    wait_for(lambda: len(ready_events(d)) >= 2)
    check("each fetch announced", ready_events(d) == [("attachment", picture_sha)] * 2, ready_events(d))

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
    def names_it(e):
        return e.get("type") == "profile.updated" and (e.get("profile") or {}).get("avatar_sha256") == avatar
    wait_for(lambda: any(names_it(e) for e in d.events[seen_before:]))
    # The answer's own profile.updated follows the cache put; the account
    # stream's copy of the same change may come first (it does not wait for
    # the cache), so only both announcements are required here, and the
    # fetch below shows the cache held the image by the answer.
    kinds = [e["type"] if names_it(e) else (e.get("kind"), e.get("sha256"))
             for e in d.events[seen_before:] if e.get("type") == "media.ready" or names_it(e)]
    check("the cache and the profile announce the new avatar",
          ("avatar", avatar) in kinds and "profile.updated" in kinds, kinds)
    answer = d.call({"op": "media.fetch", "source": {"kind": "avatar", "host": origin, "sha256": avatar}})
    check("the avatar from the cache", answer == {"ok": None}, answer)
    answer = d.call({"op": "profile.remove_avatar"})
    check("the avatar removed", "ok" in answer and answer["ok"].get("avatar_sha256") is None, answer)
    d.close()

    # The same profile, the dialog cancelled, once the host is live again.
    d = rig.driver("--data-dir", data, "--save-cancel")
    status = d.call({"op": "app.status"}).get("ok") or {}
    check("still logged in", status.get("profile", {}).get("state") == "logged_in", status)
    wait_for(lambda: any(g["host"] == origin and "stale" not in g
                         for g in d.call({"op": "guild.list"}).get("ok") or []), tries=200, pause=0.1)
    answer = d.call({"op": "attachment.export", "host": origin, "sha256": pdf_sha, "name": "again.pdf"})
    check("a cancelled export", answer == {"ok": {"saved": False, "size": 0}}, answer)
    check("nothing more saved", os.listdir(saved) == ["Q1_report.pdf"], os.listdir(saved))
    d.close()
finally:
    inst.stop()

rig.finish()
