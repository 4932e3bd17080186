"""The program's own pages in the real shell: they start, reach the shell,
load everything under the served policy, and keep their preferences in the
web view's storage, which goes with the data folder's webview2 folder."""
import json
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from automation import CHROMIUM, HARNESS, Shell, need, temp_data_dir  # noqa: E402

READY = "!!document.querySelector('[data-testid=\"app-ready\"]')"


class PagesInTheShell(unittest.TestCase):
    def setUp(self):
        need(HARNESS and os.path.exists(HARNESS), "the shell harness")
        need(os.path.exists(CHROMIUM), CHROMIUM)
        self.data = temp_data_dir()

    def tearDown(self):
        shutil.rmtree(self.data, ignore_errors=True)

    def start(self):
        return Shell.start(HARNESS, self.data, headless=True, extra_args=["--app-pages"])

    def test_the_pages_start_and_reach_the_shell(self):
        with self.start() as shell:
            shell.wait_for(READY)
            # the shell that serves them answers no core call: the start-up
            # error page, in its own words
            shell.wait_for("document.querySelector('.app-root').dataset.boot === 'error'")
            info = shell.eval("__brindle.invoke('app_info', {})")
            self.assertEqual(info["version"], "0.1.3")
            self.assertTrue(info["webview2_version"])
            key = shell.eval("document.querySelector('[data-testid=\"boot-error-text\"]').dataset.key")
            self.assertEqual(key, "errors.internal")
            # everything the first screen needs loaded under the policy
            loaded = shell.eval(
                "(async () => { await document.fonts.ready;"
                " return { fonts: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family),"
                " bg: getComputedStyle(document.documentElement).backgroundColor,"
                " entries: performance.getEntriesByType('resource').map((e) => [new URL(e.name).pathname, e.responseStatus]) }; })()")
            self.assertIn("Inter Variable", loaded["fonts"])
            self.assertEqual(loaded["bg"], "rgb(17, 20, 23)")
            assets = [(p, status) for p, status in loaded["entries"] if p.startswith("/assets/")]
            kinds = sorted({p.rsplit(".", 1)[-1] for p, _ in assets})
            self.assertEqual(kinds, ["css", "js", "woff2"])
            self.assertTrue(all(status == 200 for _, status in assets), assets)
            # an inline script is refused: the policy carries no allowance for one
            refused = shell.eval(
                "new Promise((done) => { document.addEventListener('securitypolicyviolation', (e) => done(e.violatedDirective), { once: true });"
                " const s = document.createElement('script'); s.textContent = 'window.__inline = 1'; document.head.append(s); })")
            self.assertTrue(refused.startswith("script-src"), refused)
            self.assertIsNone(shell.eval("window.__inline ?? null"))

    def test_the_preferences_survive_a_restart_and_go_with_the_webview_folder(self):
        zoom_in = ("window.dispatchEvent(new KeyboardEvent('keydown', { key: '+', ctrlKey: true, cancelable: true }));"
                   " JSON.parse(localStorage.getItem('vellum.prefs.v1')).zoomPct")
        stored_zoom = "JSON.parse(localStorage.getItem('vellum.prefs.v1') ?? '{\"zoomPct\": 100}').zoomPct"
        with self.start() as shell:
            shell.wait_for(READY)
            self.assertEqual(shell.eval(stored_zoom), 100)
            self.assertEqual(shell.eval(zoom_in), 110)
            self.assertEqual(shell.exit(0), 0)
        with self.start() as shell:
            shell.wait_for(READY)
            prefs = json.loads(shell.eval("localStorage.getItem('vellum.prefs.v1')"))
            self.assertEqual(prefs["zoomPct"], 110)
            self.assertEqual(len(prefs), 35)
            self.assertEqual(shell.exit(0), 0)
        # what the scrub of a forgotten profile removes
        shutil.rmtree(os.path.join(self.data, "webview2"))
        with self.start() as shell:
            shell.wait_for(READY)
            # a narrow window may write the members panel's state at start,
            # but nothing of the former record is left
            self.assertEqual(shell.eval(stored_zoom), 100)


if __name__ == "__main__":
    unittest.main()
