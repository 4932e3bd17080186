"""The program's pages in the real shell beside a real core logged in to the
test instance, under a window manager: the zoom slider dragged to 160 is
kept in shell.json and the next start opens at it; a brindle:// invite link
opened through xdg-open reaches the running shell through the program's own
hand-over and opens the join dialog; and with test hooks on, no update
operation reaches the core."""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from automation import Display, window_titled  # noqa: E402
from logged_in import LoggedIn, need_peers  # noqa: E402

GUILD_HOST = "g2.localhost"
INVITE = "GARDEN2345"
JOIN_DIALOG = "!!document.querySelector('[data-testid=\"join-dialog\"]')"
# The pages' first automatic update check comes 10 s after they are ready.
FIRST_CHECK_S = 10


def read_zoom(data):
    try:
        with open(os.path.join(data, "shell.json")) as f:
            return json.load(f).get("zoom")
    except FileNotFoundError:
        return None


def zoom_lines(li):
    """The zoom values the shell applied, as its log says."""
    return [line.split(" app zoom ", 1)[1] for line in li.log_lines() if " app zoom " in line]


def until(cond, bound=20.0):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.1)
    return cond()


class LoggedInShell(unittest.TestCase):
    def setUp(self):
        need_peers("wmctrl", "xdotool", "xdg-open", "xdg-mime")

    def open_appearance(self, shell):
        # through the user bar's settings button, as a user would
        shell.eval("document.querySelector('[data-testid=\"user-bar\"] button:last-of-type').click(), true")
        shell.wait_for("!!document.querySelector('[data-testid=\"settings-window\"]')")
        shell.eval("document.querySelector('.settings-nav [data-entry=\"appearance\"]').click(), true")
        shell.wait_for("!!document.querySelector('[data-testid=\"zoom-slider\"]')")

    def test_the_zoom_slider_dragged_to_160_is_kept_in_shell_json_and_the_next_start_opens_at_it(self):
        with LoggedIn() as li, Display() as d:
            with li.shell(d) as shell:
                self.assertIn(read_zoom(li.data), (None, 100))
                self.open_appearance(shell)
                win = window_titled(d, " Brindle")
                box = shell.eval("(() => { const s = document.querySelector('[data-testid=\"zoom-slider\"]');"
                                 " s.scrollIntoView({block: 'center'}); const r = s.getBoundingClientRect();"
                                 " return {x: r.left, y: r.top + r.height / 2, w: r.width,"
                                 " min: +s.min, max: +s.max, value: +s.value}; })()")
                self.assertEqual(box["value"], 100)

                def at(v):
                    return str(round(box["x"] + box["w"] * (v - box["min"]) / (box["max"] - box["min"])))

                y = str(round(box["y"]))
                zooms_before = zoom_lines(li)
                xdo = ["xdotool", "mousemove", "--sync", "--window", win]
                subprocess.run(xdo + [at(100), y], env=d.env(), check=True)
                subprocess.run(["xdotool", "mousedown", "1"], env=d.env(), check=True)
                for v in (120, 140, 160):
                    subprocess.run(xdo + [at(v), y], env=d.env(), check=True)
                shell.wait_for("document.querySelector('[data-testid=\"zoom-slider\"]').value === '160'")
                # only the shown value moves while the button is held
                self.assertEqual(zoom_lines(li)[len(zooms_before):], [])
                self.assertIn(read_zoom(li.data), (None, 100))
                subprocess.run(["xdotool", "mouseup", "1"], env=d.env(), check=True)
                self.assertTrue(until(lambda: read_zoom(li.data) == 160), read_zoom(li.data))
                self.assertEqual(shell.exit(0), 0)
            # one set_zoom for the whole drag
            self.assertEqual(zoom_lines(li)[len(zooms_before):], ["zoom=160"])
            # the next start opens at the kept zoom
            with li.shell(d) as shell:
                self.assertAlmostEqual(shell.eval("parseFloat(document.documentElement.style.zoom)"), 1.6, places=3)
                self.assertIn("app zoom before first paint zoom=160", "\n".join(li.log_lines()))
                self.open_appearance(shell)
                self.assertEqual(shell.eval("document.querySelector('[data-testid=\"zoom-slider\"]').value"), "160")

    def test_a_brindle_invite_link_opened_through_xdg_open_opens_the_join_dialog(self):
        guild = {"guild": {"extra_names": [GUILD_HOST], "join_all": False,
                           "seed": [{"host": GUILD_HOST, "name": "Garden", "invite": INVITE}]}}
        with LoggedIn(instance=guild, extra_names=[GUILD_HOST]) as li, Display() as d:
            program = li.program()
            with li.shell(d, extra_args=["--register-scheme=" + program]) as shell:
                env = dict(d.env(), **{k: v for k, v in li.env.items() if k.startswith("XDG_")
                                       or k in ("BRINDLE_CREDENTIAL_DIR", "TMPDIR")})
                handler = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/brindle"], env=env,
                                         capture_output=True, text=True).stdout.strip()
                self.assertEqual(handler, "brindle.desktop")
                link = "brindle://%s:%d/i/%s%%23pin=%s" % (GUILD_HOST, li.port, INVITE, li.pin)
                # the registered program hands the link to the running shell and ends
                opened = subprocess.run(["xdg-open", link], env=env, capture_output=True, text=True, timeout=60)
                self.assertEqual(opened.returncode, 0, opened.stderr)
                shell.wait_for(JOIN_DIALOG, bound=30)
                name = shell.wait_for("(() => { const d = document.querySelector('[data-testid=\"join-dialog\"]');"
                                      " return d && d.textContent.includes('Garden') && 'Garden'; })()")
                self.assertEqual(name, "Garden")
                self.assertIsNone(shell.proc.poll())
                self.assertEqual(shell.exit(0), 0)
            taken = [line for line in li.log_lines() if " deep_link_take " in line]
            self.assertIn("has_link=true", " ".join(taken), li.log_lines()[-30:])

    def test_with_test_hooks_on_no_update_operation_reaches_the_core(self):
        with LoggedIn() as li, Display() as d:
            with li.shell(d) as shell:
                ready_at = time.monotonic()
                self.assertTrue(shell.eval("__brindle.invoke('app_info', {}).then((i) => i.test_hooks)"))
                # what would bring a check forward: coming back online, being shown again
                shell.eval("window.dispatchEvent(new Event('online')); window.dispatchEvent(new Event('focus'));"
                           " document.dispatchEvent(new Event('visibilitychange')); true")
                time.sleep(max(0.0, FIRST_CHECK_S + 3 - (time.monotonic() - ready_at)))
                self.assertEqual(shell.exit(0), 0)
            lines = li.log_lines()
            calls = [line.split(" op=", 1)[1].split(" ", 1)[0] for line in lines if " core_call " in line and " op=" in line]
            # the log does show the core calls the pages made
            self.assertIn("app.status", calls, lines[-30:])
            self.assertEqual([op for op in calls if op.startswith("update.")], [])


if __name__ == "__main__":
    unittest.main()
