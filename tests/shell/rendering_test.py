"""Messages of another member, as the test instance delivers them, drawn by
the program's pages in the real shell under its own content security policy,
beside a real core logged in to the instance, under a window manager:

- the hostile texts of the page tests' fixture (and a megabyte message) leave
  no element, attribute or address outside the renderer's lists, run no
  script and load nothing;
- a click on a web link reaches the shell's own question; answered No (with
  real keys), nothing is opened, answered Yes the desktop's opener gets it;
- a mention while another window is active sets
  _NET_WM_STATE_DEMANDS_ATTENTION on chromium's window, which the window
  manager takes off once the window is active again.

The fixture comes from ui/e2e/fixtures/hostile.mjs through node. With
BRINDLE_SHOT_DIR set, the views are kept there as PNG files.
"""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from automation import Display, need, wait_until, window_titled  # noqa: E402
from logged_in import LoggedIn, need_peers  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "..", "ui", "e2e", "fixtures", "hostile.mjs")
GUILD_HOST = "g2.localhost"
INVITE = "GARDEN2345"
SHOTS = os.environ.get("BRINDLE_SHOT_DIR", "")
NODE = shutil.which("node") or ""

MESSAGE = "[data-testid=\"message\"]"
CONTENT = MESSAGE + " .message-content"


def fixture():
    """The hostile texts, the megabyte message and the DOM walk, as the page
    tests have them."""
    script = ("import(process.argv[1]).then((m) => process.stdout.write(JSON.stringify("
              "{texts: m.hostileTexts(), megabyte: m.megabyte(), findings: m.domFindings.toString()})))")
    out = subprocess.run([NODE, "--input-type=module", "-e", script, os.path.abspath(FIXTURE)],
                         capture_output=True, text=True, check=True, timeout=60)
    return json.loads(out.stdout)


def shot(shell, name):
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
        with open(os.path.join(SHOTS, name), "wb") as f:
            f.write(shell.screenshot())


def net_wm_state(display, window):
    out = subprocess.run(["xprop", "-id", window, "_NET_WM_STATE"], env=display.env(), capture_output=True,
                         text=True, timeout=10).stdout
    return out.split("=", 1)[1].replace(",", " ").split() if "=" in out else []


class GuildRoom:
    """Alice (logged in) and Bob, members of Garden on the guild host."""

    def __init__(self, li):
        self.li = li
        link = "https://%s:%d/i/%s#pin=%s" % (GUILD_HOST, li.port, INVITE, li.pin)
        # the status first, as the pages ask it: it restores the session
        _, answer = li.driver({"op": "app.status"}, {"op": "invite.accept", "text": link})
        joined = answer.get("ok") or {}
        if joined.get("host") is None:
            raise AssertionError("the invite was not accepted: %r" % answer)
        self.guild = joined["full"]["guild"]["id"]
        self.channel = next(c["id"] for c in joined["full"]["channels"] if c["kind"] == "text")
        self.alice = joined["my_user_id"]
        self.bob = li.command("user_id", GUILD_HOST, "bob")
        li.command("add_member", GUILD_HOST, self.guild, self.bob)

    def post(self, content):
        """Bob's message in the guild's text channel; answers its id."""
        return self.li.command("post_message", GUILD_HOST, self.guild, self.channel, self.bob, content)

    def open(self, shell):
        """Shows the channel in the pages, as a user clicks to it."""
        shell.wait_for("!!document.querySelector('[data-testid=\"rail-guild\"]')")
        shell.eval("document.querySelector('[data-testid=\"rail-guild\"]').click(), true")
        shell.wait_for("!!document.querySelector('[data-testid=\"channel-row\"]')")
        shell.eval("[...document.querySelectorAll('[data-testid=\"channel-row\"]')]"
                   ".find((r) => r.textContent.includes('general')).click(), true")
        shell.wait_for("!!document.querySelector('[data-testid=\"message-view\"]')")


def logged_in():
    guild = {"guild": {"extra_names": [GUILD_HOST], "join_all": False,
                       "seed": [{"host": GUILD_HOST, "name": "Garden", "invite": INVITE}]}}
    return LoggedIn(instance=guild, extra_names=[GUILD_HOST], control=True)


class Rendering(unittest.TestCase):
    def setUp(self):
        need_peers("xdotool", "xprop", "wmctrl", "xmessage")
        need(NODE, "node")

    def test_hostile_messages_leave_nothing_outside_the_renderers_lists_under_the_real_policy(self):
        fx = fixture()
        with logged_in() as li, Display() as d:
            room = GuildRoom(li)
            texts = fx["texts"] + ["a megabyte follows", fx["megabyte"]]
            ids = [room.post(t) for t in texts]
            with li.shell(d) as shell:
                shell.eval("window.__violations = []; document.addEventListener('securitypolicyviolation',"
                           " (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI)); true")
                room.open(shell)
                shell.wait_for("!!document.querySelector('[data-testid=\"message\"][data-id=\"%s\"]')" % ids[-1],
                               bound=60)
                # the megabyte is shown plain, with formatting on demand
                shell.wait_for("!!document.querySelector('[data-testid=\"message\"][data-id=\"%s\"]"
                               " [data-testid=\"markdown-plain\"] button.markdown-format')" % ids[-1])
                # the list draws what is near the view: walk it up to the first message
                walk = ("(() => { const f = %s; const s = document.querySelector('[data-virtuoso-scroller]');"
                        " const seen = [...document.querySelectorAll('%s')].map((m) => m.dataset.id);"
                        " const found = f('%s'); const top = s.scrollTop;"
                        " s.dispatchEvent(new WheelEvent('wheel')); s.scrollTop = Math.max(0, top - s.clientHeight * 0.7);"
                        " return {seen, found, top}; })()") % (fx["findings"], MESSAGE, CONTENT.replace('"', '\\"'))
                seen, findings = set(), set()
                time.sleep(2 if SHOTS else 0)
                shot(shell, "rendering-hostile-newest.png")
                deadline = time.monotonic() + 120
                while time.monotonic() < deadline:
                    step = shell.eval(walk)
                    seen.update(step["seen"])
                    findings.update(step["found"])
                    if step["top"] == 0 and set(ids) <= seen:
                        break
                    time.sleep(0.3)
                shot(shell, "rendering-hostile-oldest.png")
                self.assertEqual(sorted(set(ids) - seen), [], "messages never drawn")
                self.assertEqual(sorted(findings), [])
                # no script ran, nothing was loaded from the messages' addresses, nothing was blocked
                self.assertFalse(shell.eval("!!window.__pwned"))
                loaded = shell.eval("performance.getEntriesByType('resource').map((e) => e.name)"
                                    ".filter((u) => u.includes('evil.test'))")
                self.assertEqual(loaded, [])
                self.assertEqual(shell.eval("window.__violations"), [])
                self.assertEqual(shell.exit(0), 0)

    def test_a_link_click_reaches_the_shells_question_and_no_opens_nothing(self):
        with logged_in() as li, Display() as d:
            room = GuildRoom(li)
            opened = li.path("opened.txt")
            opener = li.path("opener.sh")
            with open(opener, "w") as f:
                f.write("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened + "'\n")
            os.chmod(opener, 0o755)
            # the desktop's handler of web links, and the browser variable, both the recorder
            apps = os.path.join(li.env["XDG_DATA_HOME"], "applications")
            os.makedirs(apps, exist_ok=True)
            with open(os.path.join(apps, "recorder.desktop"), "w") as f:
                f.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\n"
                        "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % opener)
            os.makedirs(li.env["XDG_CONFIG_HOME"], exist_ok=True)
            with open(os.path.join(li.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
                f.write("[Default Applications]\nx-scheme-handler/http=recorder.desktop\n"
                        "x-scheme-handler/https=recorder.desktop\n")
            room.post("have a look at [the page](https://example.com/page)")
            with li.shell(d) as shell:
                room.open(shell)
                link = shell.wait_for("(() => { const a = [...document.querySelectorAll('%s a')]"
                                      ".find((a) => a.textContent === 'the page'); if (!a) return null;"
                                      " document.querySelector('[data-virtuoso-scroller]').dispatchEvent(new WheelEvent('wheel'));"
                                      " a.scrollIntoView({block: 'center'}); const r = a.getBoundingClientRect();"
                                      " return {x: r.left + r.width / 2, y: r.top + r.height / 2,"
                                      " href: a.getAttribute('href')}; })()" % CONTENT.replace("'", "\\'"))
                self.assertEqual(link["href"], "https://example.com/page")
                win = window_titled(d, " Brindle")
                before = set(self.windows(d))

                where = ("(() => { const a = [...document.querySelectorAll('%s a')]"
                         ".find((a) => a.textContent === 'the page'); if (!a) return null;"
                         " const r = a.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()"
                         % CONTENT.replace("'", "\\'"))

                def ask(keys):
                    # where the link is once the list has stopped moving (the
                    # channel's start and late measurements can still move it)
                    at, last = None, shell.eval(where)
                    for _ in range(50):
                        time.sleep(0.2)
                        at = shell.eval(where)
                        if at == last:
                            break
                        last = at
                    self.assertIsNotNone(at, "the link is gone")
                    # (--sync would wait for ever on a pointer already there)
                    subprocess.run(["xdotool", "mousemove", "--window", win, str(round(at[0])),
                                    str(round(at[1])), "click", "1"], env=d.env(), check=True, timeout=20)
                    question = wait_until(lambda: [w for w in self.windows(d) if w not in before], bound=30)
                    self.assertEqual(len(question), 1, "no question, or more than one")
                    shot(shell, "rendering-link-asked.png")
                    subprocess.run(["xdotool", "windowactivate", "--sync", question[0], "key", "--delay", "150"]
                                   + keys, env=d.env(), check=True, timeout=30)
                    self.assertTrue(wait_until(lambda: question[0] not in self.windows(d)), "the question stayed")

                # No has the focus: Enter takes it
                ask(["Return"])
                time.sleep(1.0)  # what a Yes would have started has had its time
                self.assertFalse(os.path.exists(opened), "a link was opened")
                self.assertFalse(shell.eval("document.body.textContent.includes('Could not open this link.')"))
                # Tab goes to Yes: the same link reaches the desktop's opener
                ask(["Tab", "Return"])
                self.assertTrue(wait_until(lambda: os.path.exists(opened)), "Yes opened nothing")
                with open(opened) as f:
                    self.assertEqual(f.read().split(), ["https://example.com/page"])
                self.assertEqual(shell.exit(0), 0)
            asked = [line for line in li.log_lines() if " open_external " in line]
            self.assertEqual(len(asked), 2, li.log_lines()[-30:])
            self.assertIn("scheme=https", asked[0])

    def windows(self, display):
        out = subprocess.run(["wmctrl", "-l"], env=display.env(), capture_output=True, text=True).stdout
        return [line.split()[0] for line in out.splitlines() if line.strip()]

    def test_a_mention_while_another_window_is_active_demands_attention(self):
        with logged_in() as li, Display() as d:
            room = GuildRoom(li)
            room.post("hello")
            with li.shell(d) as shell:
                room.open(shell)
                win = window_titled(d, " Brindle")
                other = subprocess.Popen(["xmessage", "-geometry", "300x100+900+600", "another program"],
                                         env=d.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    xm = window_titled(d, "xmessage")
                    subprocess.run(["xdotool", "windowactivate", "--sync", xm], env=d.env(), check=True, timeout=20)
                    shell.wait_for("!document.hasFocus()")
                    self.assertNotIn("_NET_WM_STATE_DEMANDS_ATTENTION", net_wm_state(d, win))
                    room.post("<@%s> are you there?" % room.alice)
                    shell.wait_for("document.title.startsWith('(1) ')")
                    self.assertTrue(wait_until(lambda: "_NET_WM_STATE_DEMANDS_ATTENTION" in net_wm_state(d, win)),
                                    net_wm_state(d, win))
                    shot(shell, "rendering-mentioned.png")
                    # the window manager takes the hint off once the window is active
                    subprocess.run(["xdotool", "windowactivate", "--sync", win], env=d.env(), check=True, timeout=20)
                    self.assertTrue(wait_until(lambda: "_NET_WM_STATE_DEMANDS_ATTENTION" not in net_wm_state(d, win)),
                                    net_wm_state(d, win))
                finally:
                    other.terminate()
                    other.wait()
                self.assertEqual(shell.exit(0), 0)
            flashed = [line for line in li.log_lines() if " flash_window " in line]
            self.assertEqual(len(flashed), 1, li.log_lines()[-30:])
            self.assertIn("flashed=true", flashed[0])


if __name__ == "__main__":
    unittest.main()
