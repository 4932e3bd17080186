#!/usr/bin/env python3
"""A voice call through core_driver against the standalone test instance:
join a voice channel (through the loopback relay, then without it), the
host records every frame, the media token validates at /lk; a dropped
gateway brings the user's flags again on the next ready, or, with the user
gone from the channel, asks the pages to rejoin, and voice.rejoin opens a
new relay session.

    core_driver_voice_test.py CORE_DRIVER TEST_INSTANCE
"""
import http.client
import json
import re
import ssl
import sys
import urllib.error
import urllib.request

from driver_rig import Rig, login, wait_for as probe

rig = Rig(sys.argv[1], sys.argv[2])
check = rig.check


def voice_events(driver, since=0):
    return [e for e in list(driver.events)[since:] if e.get("type") in ("voice.session", "voice.relay")]


def wait_for(what, cond):
    """Waits up to a minute (a gateway's reconnect included) and records a failure when nothing came."""
    got = probe(cond, tries=1200)
    if not got:
        check(what, False, "never came")
    return got


inst = rig.instance({"port": 0, "name": "localhost", "certificate": "self-signed", "roles": ["account", "community"],
                     "accounts": [{"handle": "alice", "password": "alice long password"}], "guild": {}},
                    control=True)
control = inst.command


def frames(op):
    return [json.loads(f) for f in control("received", "localhost") if json.loads(f).get("op") == op]


PAGE_ORIGIN = "https://app.brindle.invalid"


def through_relay(relay_url, rest, origin=PAGE_ORIGIN):
    """A page's plain request through the relay: the status and the body."""
    m = re.fullmatch(r"ws://127\.0\.0\.1:(\d+)(/.*)", relay_url)
    conn = http.client.HTTPConnection("127.0.0.1", int(m.group(1)), timeout=30)
    conn.request("GET", m.group(2) + rest, headers={"Origin": origin} if origin else {})
    r = conn.getresponse()
    out = r.status, r.read().decode()
    conn.close()
    return out


def validate(port, token, route="/lk/rtc/validate"):
    """The media server's token check over TLS (the self-signed leaf is taken as it is here)."""
    tls = ssl.create_default_context()
    tls.check_hostname = False
    tls.verify_mode = ssl.CERT_NONE
    url = f"https://localhost:{port}{route}?access_token={urllib.request.quote(token)}"
    try:
        with urllib.request.urlopen(url, context=tls, timeout=30) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


try:
    origin, port = inst.origin, inst.port
    data = rig.path("data")
    d = rig.driver("--data-dir", data, "--relay", "--page-origin", PAGE_ORIGIN)
    login(rig, d, inst)
    view = d.call({"op": "guild.create", "name": "Talks"}).get("ok") or {}
    guild = {"host": origin, "guild_id": view.get("full", {}).get("guild", {}).get("id", "")}
    user_id = view.get("my_user_id", "")
    room = d.call({"op": "channel.create", "guild": guild, "kind": "voice", "name": "Room"}).get("ok") or {}
    channel = room.get("id", "")
    check("a voice channel", room.get("kind") == "voice", room)

    # Outside a call.
    answer = d.call({"op": "voice.set_state", "self_mute": True, "self_deaf": False, "mic_error": False})
    check("set_state outside a call", (answer.get("err") or {}).get("code") == "not_in_voice", answer)
    answer = d.call({"op": "voice.rejoin"})
    check("rejoin outside a call", (answer.get("err") or {}).get("code") == "not_in_voice", answer)
    check("speaking outside a call", d.call({"op": "voice.speaking", "on": True}) == {"ok": None})

    # A join through the relay.
    relay = wait_for("the relay line", lambda: d.relay)
    seen = len(d.events)
    session = d.call({"op": "voice.join", "guild": guild, "channel_id": channel}).get("ok") or {}
    url = re.fullmatch(r"ws://127\.0\.0\.1:(\d+)/([0-9a-f]{32})/([0-9a-f]{32})", session.get("relay_url", ""))
    check("the relay URL", url and relay and int(url.group(1)) == relay["port"] and url.group(2) == relay["token"],
          session)
    check("the session id is the relay key", url and session.get("session_id") == url.group(3), session)
    check("the session's place", session.get("guild") == guild and session.get("channel_id") == channel, session)
    wait_for("connecting", lambda: voice_events(d, seen))
    check("connecting", voice_events(d, seen) == [{"type": "voice.session", "state": "connecting", "error": None}],
          voice_events(d, seen))
    check("the host got voice.join", frames("voice.join") == [{"op": "voice.join", "d": {"channel_id": channel}}],
          frames("voice.join"))
    token = session.get("lk_token", "")
    check("the token is the host's", control("lk_valid", "localhost", token) is True, token)
    for route in ("/lk/rtc/validate", "/lk/rtc/v1/validate"):
        status, body = validate(port, token, route)
        check(f"{route} takes the token", status == 200, (status, body))
    status, body = through_relay(session["relay_url"], "/rtc/validate?access_token=" + urllib.request.quote(token))
    check("the token validates through the relay", (status, body) == (200, "success"), (status, body))
    status, body = through_relay(session["relay_url"], "/rtc/validate?access_token=" + token, origin=None)
    check("a request without the page's origin is refused", status == 403, (status, body))
    status, body = validate(port, "lk_forged")
    check("a forged token is refused", status == 401 and json.loads(body).get("error") == "unauthorized",
          (status, body))

    # The flags and reports reach the host and its world.
    check("set_state", d.call({"op": "voice.set_state", "self_mute": False, "self_deaf": True,
                               "mic_error": True}) == {"ok": None})
    check("speaking on", d.call({"op": "voice.speaking", "on": True}) == {"ok": None})
    check("a second on is not sent", d.call({"op": "voice.speaking", "on": True}) == {"ok": None})
    check("rtt", d.call({"op": "voice.rtt", "rtt_ms": 42}) == {"ok": None})
    wait_for("the reports at the host", lambda: frames("voice.rtt"))
    check("voice.state at the host", frames("voice.state") == [
        {"op": "voice.state", "d": {"self_mute": False, "self_deaf": True, "mic_error": True}}], frames("voice.state"))
    check("one voice.speaking at the host", frames("voice.speaking") == [{"op": "voice.speaking", "d": {"on": True}}],
          frames("voice.speaking"))
    check("voice.rtt at the host", frames("voice.rtt") == [{"op": "voice.rtt", "d": {"rtt_ms": 42}}],
          frames("voice.rtt"))
    states = control("guilds_json", "localhost", user_id)[0]["voice_states"]
    check("the host's world has the flags", states == [
        {"guild_id": guild["guild_id"], "channel_id": channel, "user_id": user_id, "self_mute": False,
         "self_deaf": True, "server_mute": False, "mic_error": True, "rtt_ms": 42}], states)

    # A dropped gateway: the user is still in the channel, so the flags go again.
    control("close_gateways", "localhost", "4000")
    again = wait_for("voice.state after the reconnect", lambda: len(frames("voice.state")) >= 2 and frames("voice.state"))
    check("the remembered flags again", again and again[-1] == again[0], again)

    # Now with the user gone from the channel: the pages are asked to rejoin.
    control("set_voice", "localhost", guild["guild_id"], "", user_id, "")
    seen = len(d.events)
    control("close_gateways", "localhost", "4000")
    wait_for("reconnecting", lambda: voice_events(d, seen))
    check("reconnecting after the ready", voice_events(d, seen) == [
        {"type": "voice.session", "state": "reconnecting", "error": None}], voice_events(d, seen))
    seen = len(d.events)
    rejoined = d.call({"op": "voice.rejoin"}).get("ok") or {}
    again = re.fullmatch(r"ws://127\.0\.0\.1:(\d+)/([0-9a-f]{32})/([0-9a-f]{32})", rejoined.get("relay_url", ""))
    check("a new relay session", again and url and again.group(3) != url.group(3)
          and rejoined.get("session_id") == again.group(3), rejoined)
    check("a new token", rejoined.get("lk_token") not in ("", token) and
          control("lk_valid", "localhost", rejoined.get("lk_token", "")) is True, rejoined)
    status, _ = through_relay(session["relay_url"], "/")
    check("the old relay key is gone", status == 404, status)
    status, body = through_relay(rejoined.get("relay_url", ""), "/rtc/v1/validate?access_token=" + rejoined.get("lk_token", ""))
    check("the new relay key leads to the media server", (status, body) == (200, "success"), (status, body))
    wait_for("the new session's event", lambda: len(voice_events(d, seen)) >= 2)
    check("reconnecting, then the new session", voice_events(d, seen) == [
        {"type": "voice.session", "state": "reconnecting", "error": None},
        {"type": "voice.relay", "session": rejoined}], voice_events(d, seen))
    flags = wait_for("the flags after the rejoin", lambda: len(frames("voice.state")) >= 3 and frames("voice.state"))
    check("the flags sent after the rejoin", flags and flags[-1] == flags[0], flags)
    answer = d.call({"op": "voice.rejoin"})
    check("a rejoin right after is refused", answer.get("err") == {
        "code": "bad_request", "server": None, "detail": "voice.rejoin was already tried"}, answer)

    # A refusal from the host, then leaving.
    control("voice_join_fault", "localhost", "error", "forbidden", "no room")
    seen = len(d.events)
    answer = d.call({"op": "voice.join", "guild": guild, "channel_id": channel})
    refusal = {"code": "server", "server": "forbidden", "detail": "no room"}
    check("the host's refusal", answer.get("err") == refusal, answer)
    wait_for("the refusal's event", lambda: voice_events(d, seen))
    check("the refusal published", voice_events(d, seen) == [{"type": "voice.session", "state": "error",
                                                              "error": refusal}], voice_events(d, seen))
    control("voice_join_fault", "localhost", "none", "", "")
    wait_for("the refusal on the same host left it", lambda: len(frames("voice.leave")) == 1)
    leaves = len(frames("voice.leave"))
    seen = len(d.events)
    d.call({"op": "voice.join", "guild": guild, "channel_id": channel})
    # The join's own event may come after its answer.
    wait_for("the join's event", lambda: voice_events(d, seen))
    seen = len(d.events)
    check("leave", d.call({"op": "voice.leave"}) == {"ok": None})
    wait_for("the leave's event", lambda: voice_events(d, seen))
    check("left", voice_events(d, seen) == [{"type": "voice.session", "state": "left", "error": None}],
          voice_events(d, seen))
    wait_for("voice.leave at the host", lambda: len(frames("voice.leave")) == leaves + 1)
    d.close()

    # Without the relay the pages go to the media server itself.
    d = rig.driver("--data-dir", data)
    status = d.call({"op": "app.status"}).get("ok") or {}
    check("still logged in", status.get("profile", {}).get("state") == "logged_in", status)
    listed = []
    def live():
        listed[:] = [d.call({"op": "guild.list"})]
        return any(g["host"] == origin and "stale" not in g for g in listed[0].get("ok") or [])
    if not wait_for("the host again", live):
        check("the listing", False, listed)
    session = d.call({"op": "voice.join", "guild": guild, "channel_id": channel}).get("ok") or {}
    check("the direct URL", session.get("relay_url") == f"wss://localhost:{port}/lk", session)
    check("a session id of its own", re.fullmatch(r"[0-9a-f]{32}", session.get("session_id", "")), session)
    d.close()
finally:
    inst.stop()
rig.finish()
