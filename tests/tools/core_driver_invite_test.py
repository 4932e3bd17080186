#!/usr/bin/env python3
"""A new user joins a community on a second host from a pasted link, through
core_driver against the standalone test instance: the instance's own name
is the account instance, g2.localhost a guild host (the same certificate)
with a guild and its invite from the start. A fresh profile registers, pastes
the invite link as people type it, previews it and joins; the host is then
remembered with the link's pin, and a second start reconnects it.

    core_driver_invite_test.py CORE_DRIVER TEST_INSTANCE
"""
import json
import os
import sys

from driver_rig import Rig, wait_for

rig = Rig(sys.argv[1], sys.argv[2])
check, ok = rig.check, rig.ok
GUILD_HOST = "g2.localhost"
INVITE = "GARDEN2345"

inst = rig.instance({"port": 0, "name": "localhost", "certificate": "self-signed", "roles": ["account"],
                     "accounts": [], "reg_codes": ["ABCDEFGHJK"],
                     "guild": {"extra_names": [GUILD_HOST], "join_all": False,
                               "seed": [{"host": GUILD_HOST, "name": "Garden", "invite": INVITE}]}})
try:
    origin, pin, port = inst.origin, inst.pin, inst.port
    guild_origin = f"https://{GUILD_HOST}:{port}"
    data = rig.path("data")
    args = ["--data-dir", data, "--origin", origin, "--pin", pin,
            "--resolve", f"localhost={port}", "--resolve", f"{GUILD_HOST}={port}"]

    d = rig.driver(*args)
    signup = ok("sign-up link", d.call({"op": "link.parse",
                                         "text": f"https://localhost:{port}/signup#code=abcd-efgh-jk&pin={pin}"}))
    registered = ok("register", d.call({"op": "account.register", "host": signup["host"],
                                        "code": signup["kind"]["code"], "handle": "gwen",
                                        "password": "gwen's long enough password"}))
    check("registered", registered is not None)

    # Pasted as a person types it: the code in lower case with a hyphen.
    link = f"{guild_origin}/i/garden-2345#pin={pin}"
    preview = ok("preview", d.call({"op": "invite.preview", "text": link}))
    check("the invite's guild", preview and preview["preview"]["guild_name"] == "Garden"
          and not preview["already_member"] and preview["host"]["origin"] == guild_origin, preview)

    joined = ok("accept", d.call({"op": "invite.accept", "text": link}))
    check("joined on the guild host", joined and joined["host"] == guild_origin and joined["host_pinned"]
          and joined["full"]["guild"]["name"] == "Garden" and joined["my_user_id"], joined)
    listed = ok("list", d.call({"op": "guild.list"}))
    check("the guild is listed live", [(g["host"], g["full"]["guild"]["name"], "stale" in g) for g in listed or []]
          == [(guild_origin, "Garden", False)], listed)
    again = ok("preview again", d.call({"op": "invite.preview", "text": link}))
    check("a member now", again and again["already_member"], again)

    hosts = next((os.path.join(r, "guild-hosts.json") for r, _, fs in os.walk(data) if "guild-hosts.json" in fs), None)
    with open(hosts or os.devnull) as f:
        remembered = json.load(f) if hosts else []
    check("the host remembered with the link's pin", remembered == [{"origin": guild_origin, "pin": pin}], remembered)
    d.close()

    # A second start (the pages ask for the status first, which restores the
    # session): the remembered host reconnects under its pin.
    d = rig.driver(*args)
    status = ok("status", d.call({"op": "app.status"}))
    check("still logged in", status and status["profile"]["state"] == "logged_in", status)
    live = wait_for(lambda: [(g["host"], g["full"]["guild"]["name"])
                             for g in ok("list after restart", d.call({"op": "guild.list"})) or []
                             if "stale" not in g], tries=300, pause=0.1)
    check("reconnected after a restart", live == [(guild_origin, "Garden")], live)
    d.close()
finally:
    inst.stop()

rig.finish()
