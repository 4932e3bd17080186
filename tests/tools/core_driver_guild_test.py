#!/usr/bin/env python3
"""The guild operations through core_driver against the standalone test
instance (its own name is a guild host that wants a creation code): a
failed creation takes its host back, a creation connects it, then members,
limits and retry-now; a second run with the instance gone lists the guild
from the guild index, marked stale.

    core_driver_guild_test.py CORE_DRIVER TEST_INSTANCE
"""
import os
import sqlite3
import sys
import time

from driver_rig import Rig, login

rig = Rig(sys.argv[1], sys.argv[2])
check, ok, err = rig.check, rig.ok, rig.err


def connection_states(driver, origin):
    return [e["state"] for e in driver.events_of("host.connection", host=origin)]


inst = rig.instance({"port": 0, "name": "localhost", "certificate": "self-signed", "roles": ["account"],
                     "accounts": [{"handle": "alice", "password": "alice long password"}],
                     "guild": {"create_code": "CODE-1"}})
try:
    origin = inst.origin
    data = rig.path("data")
    d = rig.driver("--data-dir", data)
    login(rig, d, inst)

    # Without the code: the host refuses after its gateway was ready, and the
    # entry made for it goes again, closed.
    err("create without the code", d.call({"op": "guild.create", "name": "Garden"}), "server", "guild_code_required")
    states = connection_states(d, origin)
    check("the undo closes the host", states[-1:] == ["closed"] and "ready" in states, states)
    err("limits of a host taken back", d.call({"op": "host.limits", "host": origin}), "host_unknown")
    check("no guild after the failure", ok("list", d.call({"op": "guild.list"})) == [])

    view = ok("create", d.call({"op": "guild.create", "name": "Garden", "code": " CODE-1 "}))
    check("created on the account's instance", view and view["host"] == origin and "stale" not in view, view)
    guild_id = view["full"]["guild"]["id"] if view else ""

    members = ok("members", d.call({"op": "guild.members", "guild": {"host": origin, "guild_id": guild_id}}))
    check("the creator is a member", members and members[0]["user_id"] == view["my_user_id"], members)
    err("members of no id", d.call({"op": "guild.members", "guild": {"host": origin, "guild_id": "x"}}), "bad_request")
    limits = ok("limits", d.call({"op": "host.limits", "host": origin}))
    check("limits", limits == {"avatar_mb": 8, "max_upload_mb": 25, "message_chars": 4000, "messages_per_5s": 5},
          limits)
    check("retry-now on a live host", ok("retry", d.call({"op": "host.retry_now", "host": origin})) is None)
    check("retry-now on an unknown host",
          ok("retry unknown", d.call({"op": "host.retry_now", "host": "https://elsewhere.example"})) is None)
    err("retry-now over http", d.call({"op": "host.retry_now", "host": "http://localhost"}), "bad_request")
    check("no round trip of an unknown host",
          ok("rtt unknown", d.call({"op": "host.rtt", "host": "https://elsewhere.example"})) is None)
    err("rtt over http", d.call({"op": "host.rtt", "host": "http://localhost"}), "bad_request")
    # The first heartbeat's answer gives the live host its measurement.
    rtt = None
    for _ in range(600):
        answer = d.call({"op": "host.rtt", "host": origin})
        rtt = answer.get("ok")
        if "ok" not in answer or rtt is not None:
            break
        time.sleep(0.1)
    check("the live host's round trip, in whole milliseconds",
          type(rtt) is int and 0 <= rtt < 60_000, answer)

    listed = ok("list", d.call({"op": "guild.list"}))
    check("the live guild is listed", [(g["host"], g["full"]["guild"]["id"], "stale" in g) for g in listed or []]
          == [(origin, guild_id, False)], listed)

    # The index save runs on its own; wait for the row before the driver ends.
    db = next((os.path.join(r, "profile.db") for r, _, fs in os.walk(data) if "profile.db" in fs), None)
    check("a profile database", db is not None)
    for _ in range(300 if db else 0):
        with sqlite3.connect(db) as c:
            if c.execute("SELECT count(*) FROM guild_index").fetchone()[0] == 1:
                break
        time.sleep(0.1)
    d.close()
finally:
    inst.stop()

# The instance gone: the profile is still logged in, and the guild is shown
# from the index, marked stale.
d = rig.driver("--data-dir", data)
status = ok("status", d.call({"op": "app.status"}))
check("still logged in", status and status["profile"]["state"] == "logged_in", status)
listed = ok("list", d.call({"op": "guild.list"}))
check("the stored guild is listed stale",
      [(g["host"], g["full"]["guild"]["id"], g.get("stale")) for g in listed or []] == [(origin, guild_id, True)],
      listed)
d.close()

rig.finish()
