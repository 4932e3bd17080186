"""A voice call in the real shell, tried as a new user would, with the real
pointer (xdotool) under a window manager: a real core logged in to the test
instance, whose /lk forwards to the media room of the page tests
(tests/media_room), with a bot in the channel speaking on chromium's fake
microphone. The microphone is the app origin's to use (no prompt is
answered for it: chromium's fake-UI switch is not given); a click on the
voice channel joins through the core's voice.join and its loopback relay,
the bot is heard, the room receives the user's microphone and the bot hears
it, a click on the mute button mutes it at the room and at the host, and
the leave button takes the user out of both. The voice settings' meter
moves on the same microphone, and the Strong mode starts under the shell's
own policy.

BRINDLE_SHOTS=<folder> keeps a screenshot of every step there."""
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from automation import Display, need, wait_until, window_titled  # noqa: E402
from logged_in import GUILD_HOST, HANDLE, LoggedIn, need_peers  # noqa: E402

ROOM_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "media_room"))
HOST = "localhost"
GUILD = "Night Owls"
CHANNEL = "Lounge"
BOB = "Bob Stone"

PANEL = "document.querySelector('[data-testid=\"voice-panel\"]')"
# Whether the page plays sound from `identity`: the peak of its audio
# element's stream, measured in the page, rises above silence.
HEARS = """(async (identity) => {
  const deadline = performance.now() + 20000;
  let el = null;
  while (!el && performance.now() < deadline) {
    el = document.querySelector(`audio[data-identity="${identity}"]`);
    if (!el) await new Promise((r) => setTimeout(r, 50));
  }
  if (!el || !el.srcObject) return {heard: false, why: 'no audio element'};
  const ctx = new AudioContext();
  await ctx.resume();
  const analyser = ctx.createAnalyser();
  analyser.fftSize = 2048;
  ctx.createMediaStreamSource(el.srcObject).connect(analyser);
  const buf = new Float32Array(analyser.fftSize);
  let peak = 0;
  while (performance.now() < deadline) {
    analyser.getFloatTimeDomainData(buf);
    for (const v of buf) peak = Math.max(peak, Math.abs(v));
    if (peak > 0.02) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  await ctx.close();
  return {heard: peak > 0.02, peak, paused: el.paused, sink: el.sinkId};
})"""


def js(value):
    return json.dumps(value)


class MediaRoom:
    """tests/media_room/room.mjs as its own process: its port from its first
    line, its control channel over plain HTTP; it stops when its input ends."""

    def __init__(self, secret, audio):
        env = dict(os.environ, MEDIA_ROOM_SECRET=secret, MEDIA_ROOM_FAKE_AUDIO=audio)
        self.proc = subprocess.Popen(["node", os.path.join(ROOM_DIR, "room.mjs")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env, text=True)
        self.port = json.loads(self.proc.stdout.readline())["port"]

    def call(self, what, value=None):
        data = None if value is None else json.dumps(value).encode()
        req = urllib.request.Request("http://127.0.0.1:%d/control/%s" % (self.port, what), data=data,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=120) as r:
            return json.loads(r.read())

    def participant(self, room, identity):
        for r in self.call("state")["rooms"]:
            if r["name"] == room:
                for p in r["participants"]:
                    if p["identity"] == identity:
                        return p
        return None

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


def speech_fixture(folder):
    """The room tests' fake microphone input: speech over noise, as a WAV file."""
    script = "import(%s).then((m) => console.log(m.speechFixture(%s)))" % (
        js("file://" + os.path.join(ROOM_DIR, "speech.mjs")), js(folder))
    return subprocess.run(["node", "-e", script], check=True, capture_output=True, text=True).stdout.strip()


def mic_of(p):
    return next((t for t in (p or {}).get("tracks", []) if t["source"] == "microphone"), None)


class VoiceInTheShell(unittest.TestCase):
    def setUp(self):
        need_peers("node", "xdotool", "espeak-ng", "sox")
        need(os.path.isdir(os.path.join(ROOM_DIR, "node_modules", "werift")), "tests/media_room/node_modules")
        self.shots = os.environ.get("BRINDLE_SHOTS")
        self.fixtures = tempfile.mkdtemp(prefix="brindle-voice-")
        self.addCleanup(shutil.rmtree, self.fixtures, True)

    def box(self, expr):
        return self.shell.wait_for("(() => { const e = %s; if (!e) return null; e.scrollIntoView({block: 'nearest'});"
                                   " const r = e.getBoundingClientRect(); if (!r.width || !r.height) return null;"
                                   " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()"
                                   % expr)

    def click(self, expr):
        x, y = self.box(expr)
        env = self.d.env()
        subprocess.run(["xdotool", "mousemove", "--sync", "--window", self.win, str(x), str(y)], env=env, check=True)
        subprocess.run(["xdotool", "click", "1"], env=env, check=True)

    def q(self, selector):
        return "document.querySelector(%s)" % js(selector)

    def shot(self, name):
        if self.shots:
            os.makedirs(self.shots, exist_ok=True)
            with open(os.path.join(self.shots, name + ".png"), "wb") as f:
                f.write(self.shell.screenshot())

    def test_a_new_user_joins_hears_the_bot_is_heard_mutes_and_leaves(self):
        audio = speech_fixture(self.fixtures)
        secret = secrets.token_hex(16)
        room = MediaRoom(secret, audio)
        self.addCleanup(room.close)
        config = dict(GUILD_HOST, guild={"media_room": {"address": "127.0.0.1:%d" % room.port, "secret": secret}})
        with LoggedIn(instance=config, control=True) as li, Display() as d:
            self.d = d
            world = li.make_guild(GUILD, others=("bob",))
            guild, alice, bob = world["guild"], world["users"][HANDLE], world["users"]["bob"]
            li.command("add_member", HOST, guild, bob)
            li.command("update_member", HOST, guild, bob, BOB)
            lounge = li.command("create_voice_channel", HOST, guild, CHANNEL)
            # Bob is in the channel, the host says, and his bot in its room
            bot = room.call("bots/add", {"identity": bob, "room": lounge, "subscribe": True})
            self.assertEqual(bot["state"], "ready", bot)
            li.command("set_voice", HOST, guild, lounge, bob, "")

            args = ["--relay", "--browser-arg=--use-fake-device-for-media-stream",
                    "--browser-arg=--use-file-for-fake-audio-capture=" + audio,
                    "--browser-arg=--allow-loopback-in-peer-connection",
                    "--browser-arg=--disable-features=WebRtcHideLocalIpsWithMdns"]
            with li.shell(d, extra_args=args) as shell:
                self.shell = shell
                self.win = window_titled(d, " Brindle")
                shell.wait_for("document.hasFocus()")

                # The guild from the rail; the voice channel lists Bob.
                self.click(self.q('[data-testid="rail-guild"]'))
                join = self.q('[data-voice-channel="%s"]' % lounge)
                shell.wait_for("!!document.querySelector(%s)"
                               % js('[data-testid="voice-participant"][data-ctx-user-id="%s"]' % bob), bound=30)
                self.shot("1-guild-with-bob-in-the-lounge")

                # A click joins, through the core and its relay.
                self.click(join)
                shell.wait_for("%s?.dataset.phase === 'connected'" % PANEL, bound=60)
                self.shot("2-connected")
                heard = shell.eval(HEARS + "(%s)" % js(bob))
                self.assertTrue(heard["heard"], heard)
                self.assertFalse(heard["paused"], "the join click let the page play")

                # The room has the user, through the relay (the page itself cannot
                # reach the room), publishing; the bot hears it.
                self.assertEqual(shell.eval("fetch('http://127.0.0.1:%d/control/state').then(() => 'reached', () => 'refused')"
                                            % room.port), "refused")
                me = wait_until(lambda: (lambda p: p if (mic_of(p) or {}).get("packets", 0) > 0 else None)(
                    room.participant(lounge, alice)), bound=30)
                self.assertIsNotNone(me, room.call("state"))
                self.assertFalse(mic_of(me)["muted"])
                self.assertEqual(next(r for r in me["requests"] if r["kind"] == "join")["autoSubscribe"], False)
                self.assertTrue(wait_until(lambda: next(b for b in room.call("bots") if b["identity"] == bob)["heard"]
                                           .get(alice), bound=30), "the bot never heard the user")
                states = lambda: next(g for g in li.command("guilds_json", HOST, alice)  # noqa: E731
                                      if g["guild"]["id"] == guild)["voice_states"]
                mine = lambda: next((v for v in states() if v["user_id"] == alice), None)  # noqa: E731
                self.assertEqual(wait_until(lambda: (mine() or {}).get("channel_id"), bound=15), lounge)

                # Mute: the room's microphone track is muted, the host shows it.
                self.click(self.q('[data-testid="voice-mute"]'))
                self.assertTrue(wait_until(lambda: (mic_of(room.participant(lounge, alice)) or {}).get("muted"),
                                           bound=20), "the room never saw the mute")
                self.assertTrue(wait_until(lambda: (mine() or {}).get("self_mute"), bound=20))
                self.assertEqual(shell.eval("%s.getAttribute('aria-pressed')" % self.q('[data-testid="voice-mute"]')),
                                 "true")
                self.shot("3-muted")

                # Leave: out of the room and of the channel, the panel gone.
                self.click(self.q('[data-testid="voice-leave"]'))
                shell.wait_for("!%s" % PANEL, bound=20)
                self.assertTrue(wait_until(lambda: room.participant(lounge, alice) is None, bound=20),
                                "still in the room")
                self.assertTrue(wait_until(lambda: mine() is None, bound=20), "still in the channel at the host")
                self.shot("4-left")
            log = "\n".join(li.log_lines())
            self.assertNotIn(secret, log)

    def test_the_settings_meter_moves_and_strong_loads_under_the_real_policy(self):
        """The voice settings on the fake microphone: the level meter moves,
        and the Strong mode's worklet and model load under the shell's own
        policy (the added latency shows the engine ready), or, if they could
        not, it falls back with its toast; either way the mode is not left
        half-set."""
        audio = speech_fixture(self.fixtures)
        with LoggedIn() as li, Display() as d:
            args = ["--browser-arg=--use-fake-device-for-media-stream",
                    "--browser-arg=--use-file-for-fake-audio-capture=" + audio]
            with li.shell(d, extra_args=args) as shell:
                self.shell = shell
                shell.eval("window.__brindleHooks.openSettings('voice')")
                meter = self.q('[data-testid="voice-meter"]')
                shell.wait_for("Number(%s?.dataset.level) > 0" % meter, bound=30)
                shell.eval("%s.click()" % self.q('input[name="voice-noise"][value="rnnoise"]'))
                failed = self.q('[data-testid="toast"][data-key="voice.noise.toast.failed"]')
                outcome = shell.wait_for("/19\\s*ms/.test(%s?.textContent ?? '') ? 'ready' : %s ? 'fell back' : null"
                                         % (meter, failed), bound=30)
                self.shot("5-strong-" + outcome.replace(" ", "-"))
                prefs = shell.eval("JSON.parse(localStorage.getItem('vellum.prefs.v1') ?? '{}').noiseMode")
                self.assertEqual((outcome, prefs), ("ready", "rnnoise"),
                                 "the Strong mode did not start under the shell's policy")
                shell.wait_for("Number(%s?.dataset.level) > 0" % meter, bound=30)


if __name__ == "__main__":
    unittest.main()
