"""A guild in the real shell as a new user goes through it, with the real
pointer and keyboard (xdotool) under a window manager, beside a real core
logged in to the test instance: the guild opens from the rail on its latest
messages and the history reads back to the channel's start; a picture pasted
from the clipboard goes out with a message, which comes back through the
gateway with its image drawn from vmedia; "Copy image" puts the same pixels
on the clipboard as a PNG; the message is edited, pinned (the pins panel
lists it from the host), found by the search and deleted, and a reload shows
the host's history without it.

BRINDLE_SHOTS=<folder> keeps a screenshot of every step there."""
import io
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from automation import Display, need, wait_until, window_titled  # noqa: E402
from logged_in import GUILD_HOST, HANDLE, LoggedIn, need_peers  # noqa: E402

try:
    from PIL import Image
except ImportError:  # need() below reports it
    Image = None

HOST = "localhost"
GUILD = "Garden"
HISTORY = 60
BOB = "Bob Stone"
TEXT = "a picture of the garden"
EDITED = "a picture of the rose garden"
MEDIA_ORIGIN = "https://vmedia.brindle.invalid"

LIST = ".message-list"
SHOWN = ("[...document.querySelectorAll('[data-testid=\"message\"]')]"
         ".map((m) => m.querySelector('[data-testid=\"message-content\"]')?.textContent ?? '')")


def js(value):
    return json.dumps(value)


def message_with(text):
    """The shown message whose content starts with text (as an expression)."""
    return ("[...document.querySelectorAll('[data-testid=\"message\"]')].find((m) =>"
            " (m.querySelector('[data-testid=\"message-content\"]')?.textContent ?? '').startsWith(%s))" % js(text))


def picture():
    """An opaque 8-bit RGB picture, so that a canvas gives its pixels back unchanged."""
    img = Image.new("RGB", (120, 80))
    img.putdata([((x * 2) % 256, (y * 3) % 256, (x + y) % 256) for y in range(80) for x in range(120)])
    out = io.BytesIO()
    img.save(out, "PNG")
    return img, out.getvalue()


class GuildPages(unittest.TestCase):
    def setUp(self):
        need_peers("xdotool", "xclip", "wmctrl")
        need(Image is not None, "python3-pil")
        self.procs = []
        self.shots = os.environ.get("BRINDLE_SHOTS")

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                p.wait()

    # --- the user's hands ---

    def box(self, expr):
        """The centre of the element expr names, scrolled into view, in window pixels."""
        return self.shell.wait_for("(() => { const e = %s; if (!e) return null; e.scrollIntoView({block: 'nearest'});"
                                   " const r = e.getBoundingClientRect(); if (!r.width || !r.height) return null;"
                                   " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()"
                                   % expr)

    def xdo(self, *args):
        subprocess.run(["xdotool", *args], env=self.d.env(), check=True)

    def move(self, expr):
        x, y = self.box(expr)
        self.xdo("mousemove", "--sync", "--window", self.win, str(x), str(y))

    def click(self, expr, button=1):
        self.move(expr)
        self.xdo("click", str(button))

    def key(self, *keys):
        self.xdo("key", "--clearmodifiers", *keys)

    def type(self, text):
        self.xdo("type", "--delay", "20", text)

    def in_view(self, expr):
        """Whether the element expr names is drawn inside the message list's visible area."""
        return ("(() => { const e = %s, l = document.querySelector(%s); if (!e || !l) return false;"
                " const r = e.getBoundingClientRect(), v = l.getBoundingClientRect();"
                " return r.height > 0 && r.top >= v.top - 1 && r.bottom <= v.bottom + 1"
                " && getComputedStyle(e).visibility === 'visible'; })()" % (expr, js(LIST)))

    def q(self, selector):
        return "document.querySelector(%s)" % js(selector)

    def shot(self, name):
        if self.shots:
            os.makedirs(self.shots, exist_ok=True)
            with open(os.path.join(self.shots, name + ".png"), "wb") as f:
                f.write(self.shell.screenshot())

    def own_clipboard(self, data, target):
        path = os.path.join(self.li.work, "clip")
        with open(path, "wb") as f:
            f.write(data)
        p = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", path],
                             env=self.d.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        self.assertTrue(wait_until(lambda: subprocess.run(["xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"],
                                                          env=self.d.env(), capture_output=True).returncode == 0))
        return p

    def events(self, t):
        """The guild events of type t the pages received since watch_events()."""
        return self.shell.eval("window.__seen.filter((e) => e.t === %s).map((e) => e.d)" % js(t))

    def watch_events(self):
        self.shell.eval("window.__seen = []; window.addEventListener('core-event', (e) => {"
                        " const d = e.detail; if (d && d.type === 'guild.event') window.__seen.push(d.event); }); true")

    # --- the world ---

    def build_world(self, li):
        world = li.make_guild(GUILD, others=["bob"])
        alice, bob = world["users"][HANDLE], world["users"]["bob"]
        li.command("update_member", HOST, world["guild"], bob, BOB)
        for i in range(1, HISTORY + 1):
            li.command("post_message", HOST, world["guild"], world["channel"], bob if i % 3 else alice,
                       "history line %d" % i)
        return alice, bob, world["guild"], world["channel"]

    def test_a_new_user_reads_sends_a_picture_copies_edits_pins_searches_and_deletes(self):
        with LoggedIn(instance=GUILD_HOST, control=True) as li, Display() as d:
            self.li, self.d = li, d
            alice, bob, guild, channel = self.build_world(li)
            img, png = picture()
            with li.shell(d) as shell:
                self.shell = shell
                self.win = window_titled(d, " Brindle")
                shell.wait_for("document.hasFocus()")

                # The rail lists the guild; opening it shows the channel's latest messages.
                self.click(self.q('[data-testid="rail-guild"]'))
                shell.wait_for("%s?.textContent.includes('general')" % self.q('[data-testid="channel-header"]'))
                shell.wait_for("%s.includes('history line %d')" % (SHOWN, HISTORY))
                # the newest message is drawn at the bottom of the list, not merely present
                shell.wait_for(self.in_view(message_with("history line %d" % HISTORY)), bound=10)
                self.shot("1-guild-opened")
                # The members and the authors carry the names the host gives its members.
                members = shell.eval("document.querySelector('.members-list, [data-testid=\"members\"]')?.textContent ?? ''")
                self.assertIn(BOB, members)
                authors = shell.eval("[...document.querySelectorAll('.message-author')].map((a) => a.textContent)")
                self.assertIn(BOB, authors)
                self.assertIn(HANDLE, authors)

                # Reading the history: the wheel up to the channel's start.
                self.move(self.q(LIST))
                start = '[data-testid="channel-start"]'
                for _ in range(200):
                    if shell.eval(self.in_view(self.q(start))):
                        break
                    self.xdo("click", "--repeat", "10", "--delay", "15", "4")
                    time.sleep(0.1)
                shell.wait_for(self.in_view(self.q(start)))
                # the rendered stretch at the top: the first messages, in order, none missing
                shown = [s for s in shell.eval(SHOWN) if s.startswith("history line")]
                self.assertGreater(len(shown), 3, shown)
                self.assertEqual(shown, ["history line %d" % i for i in range(1, len(shown) + 1)])
                self.shot("2-history-start")
                self.click(self.q('[data-testid="jump-present"]'))
                shell.wait_for("document.activeElement === %s" % self.q('[data-testid="composer-field"]'))

                # A picture pasted from the clipboard, a few words, Enter.
                self.watch_events()
                self.own_clipboard(png, "image/png")
                self.key("ctrl+v")
                shell.wait_for("document.querySelectorAll('[data-testid=\"tray-item\"]').length === 1")
                self.type(TEXT)
                self.shot("3-composer-with-picture")
                self.key("Return")
                sent = message_with(TEXT)
                shell.wait_for("!!%s?.dataset.id" % sent)
                self.assertFalse(shell.eval("!!%s" % self.q('[data-testid="pending-send"]')))
                self.assertEqual(shell.eval("document.querySelectorAll('[data-testid=\"tray-item\"]').length"), 0)
                # It came back from the host through the gateway, with its attachment.
                created = wait_until(lambda: [m for m in self.events("message.create") if m["content"] == TEXT])
                self.assertEqual(len(created), 1, self.events("message.create"))
                msg = created[0]
                self.assertEqual(msg["author_id"], alice)
                self.assertEqual(len(msg["attachments"]), 1)
                self.assertEqual(msg["attachments"][0]["mime"], "image/png")
                # Its image is drawn from vmedia at its own size.
                image = "%s.querySelector('[data-testid=\"attachment-image\"] img')" % sent
                drawn = shell.wait_for("(() => { const i = %s; return i && i.complete && i.naturalWidth"
                                       " ? [i.currentSrc, i.naturalWidth, i.naturalHeight] : null; })()" % image)
                self.assertTrue(drawn[0].startswith(MEDIA_ORIGIN + "/"), drawn)
                self.assertIn(msg["attachments"][0]["sha256"], drawn[0])
                self.assertEqual(tuple(drawn[1:]), img.size)
                # the host gave no size: drawn at its own, not stretched to the 400×300 box
                self.assertEqual(tuple(shell.eval("(() => { const r = %s.getBoundingClientRect();"
                                                  " return [r.width, r.height]; })()" % image)), img.size)
                self.shot("4-sent")

                # The viewer's "Copy image" puts the same pixels on the clipboard as a PNG.
                self.click(image)
                shell.wait_for("!!%s" % self.q('[data-testid="image-viewer"]'))
                self.click(self.q('[data-testid="viewer-copy"]'))
                shell.wait_for("!!%s" % self.q('[data-testid="toast"][data-key="chat.toast.image_copied"]'))
                self.shot("5-image-copied")
                copied = subprocess.run(["xclip", "-selection", "clipboard", "-t", "image/png", "-o"],
                                        env=d.env(), capture_output=True, timeout=10)
                self.assertEqual(copied.returncode, 0, copied.stderr)
                self.assertTrue(copied.stdout.startswith(b"\x89PNG\r\n\x1a\n"), copied.stdout[:16])
                back = Image.open(io.BytesIO(copied.stdout)).convert("RGB")
                self.assertEqual(back.size, img.size)
                self.assertEqual(list(back.getdata()), list(img.getdata()))
                self.key("Escape")
                shell.wait_for("!%s" % self.q('[data-testid="image-viewer"]'))

                # Edit: ArrowUp in the empty composer opens this user's last message.
                self.click(self.q('[data-testid="composer-field"]'))
                self.key("Up")
                editor = self.q('[data-testid="inline-editor-field"]')
                shell.wait_for("%s?.value === %s" % (editor, js(TEXT)))
                self.key("ctrl+a")
                self.type(EDITED)
                self.shot("6-editing")
                self.key("Return")
                edited = message_with(EDITED)
                shell.wait_for("!!%s?.querySelector('.message-edited')" % edited)
                self.assertTrue(wait_until(lambda: [m for m in self.events("message.update") if m["content"] == EDITED]))
                self.shot("7-edited")

                # Pin from the message's menu; the pins panel lists it, as the host has it.
                self.click(edited + ".querySelector('[data-testid=\"message-content\"]')", button=3)
                self.click(self.q('[data-item-id="pin"]'))
                shell.wait_for("!!%s?.querySelector('[data-testid=\"pinned-mark\"]')" % edited)
                self.click(self.q('[data-testid="pins-toggle"]'))
                rows = shell.wait_for("(() => { const r = [...document.querySelectorAll('[data-testid=\"pin-row\"]')];"
                                      " return r.length ? r.map((x) => x.textContent) : null; })()")
                self.assertEqual(len(rows), 1, rows)
                self.assertIn(EDITED, rows[0])
                self.shot("8-pinned")
                self.click(self.q('[data-testid="pins-toggle"]'))
                shell.wait_for("!%s" % self.q('[data-testid="pins-panel"]'))

                # Ctrl+F: the search bound to the channel finds the edited words on the host.
                self.click(edited + ".querySelector('[data-testid=\"message-content\"]')")
                self.key("ctrl+f")
                field = self.q('[data-testid="search-field"]')
                shell.wait_for("document.activeElement === %s" % field)
                self.assertEqual(shell.eval("%s.value" % field), "in:#general ")
                self.key("End")
                self.type("rose")
                results = shell.wait_for("(() => { const r = [...document.querySelectorAll('[data-testid=\"search-result\"]')];"
                                         " return r.length ? r.map((x) => x.textContent) : null; })()")
                self.assertEqual(len(results), 1, results)
                self.assertIn("rose", results[0])
                self.shot("9-search")
                self.key("Escape")
                shell.wait_for("!%s" % self.q('[data-testid="search-panel"]'))

                # Delete from the toolbar, confirmed.
                self.move(edited)
                self.click(edited + ".querySelector('[data-testid=\"toolbar-delete\"]')")
                self.click(self.q('[data-testid="delete-confirm"] .button-danger'))
                shell.wait_for("!%s" % edited)
                self.assertTrue(wait_until(lambda: [m for m in self.events("message.delete") if m.get("id") == msg["id"]]),
                                self.events("message.delete"))
                self.shot("10-deleted")

                # The host's history, read again after a reload, no longer holds it.
                shell.eval("location.reload(), true")
                shell.wait_for("%s.includes('history line %d')" % (SHOWN, HISTORY), bound=60)
                shown = shell.eval(SHOWN)
                self.assertFalse([s for s in shown if "garden" in s], shown)
                self.shot("11-after-reload")
                self.assertEqual(shell.exit(0), 0)


if __name__ == "__main__":
    unittest.main()
