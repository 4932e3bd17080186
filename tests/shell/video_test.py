"""Video through the real shell and its capture gate, beside a real core
logged in to the test instance: the settings' camera test plays once the
page has armed it; a request the arm does not cover (the preview's own one
11 s after it, or one the page makes with no arm) is refused, and the panel
reads the camera_denied text in its Linux words; a screen capture with the
pages' own constraints starts after its arm (the capture source picked by
itself) and is refused without one, and again once the arm was used."""
import os
import sys
import unittest
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from automation import Display  # noqa: E402
from logged_in import LoggedIn, need_peers  # noqa: E402

SETTINGS = "!!document.querySelector('[data-testid=\"video-settings\"]')"
TOGGLE = "document.querySelector('[data-testid=\"video-preview-toggle\"]').click()"
PLAYING = ("(() => { const v = document.querySelector('[data-testid=\"video-preview\"]');"
           " return !!v && v.videoWidth > 0 && v.srcObject?.getVideoTracks()[0]?.readyState === 'live'; })()")
ERROR = "document.querySelector('[data-testid=\"video-preview-error\"]')"
# The camera_denied text in both languages: the system's words, not another platform's.
DENIED = {
    "Camera blocked. Check your desktop's privacy settings for the camera, then try again.",
    "Caméra bloquée. Vérifiez les réglages de confidentialité de votre bureau pour la caméra, puis réessayez.",
}
# The page's next camera request waits this long first; the gate's arm lasts 10 s.
LATE = ("(() => { const md = navigator.mediaDevices; const real = md.getUserMedia.bind(md);"
        " md.getUserMedia = (c) => new Promise((r) => setTimeout(r, 11000)).then(() => { md.getUserMedia = real; return real(c); }); })()")
# A camera request of the page's own, with no arm before it.
UNARMED = ("navigator.mediaDevices.getUserMedia({ video: true })"
           ".then((m) => { m.getTracks().forEach((t) => t.stop()); return 'granted'; }, (e) => e.name)")
SCREEN = ("(async () => { const { screen } = window.__brindleHooks.videoConstraints('1080p60', true);"
          " try { const m = await navigator.mediaDevices.getDisplayMedia(screen);"
          " const s = m.getVideoTracks()[0].getSettings(); m.getTracks().forEach((t) => t.stop());"
          " return { ok: true, width: s.width, height: s.height }; } catch (e) { return { ok: false, name: e.name }; } })()")


class VideoInTheShell(unittest.TestCase):
    def setUp(self):
        need_peers()

    def test_the_camera_test_needs_its_arm(self):
        with LoggedIn() as li, Display() as d:
            with li.shell(d, extra_args=["--browser-arg=--use-fake-device-for-media-stream"]) as s:
                s.eval("window.__brindleHooks.openSettings('video')")
                s.wait_for(SETTINGS)
                s.eval(TOGGLE)
                s.wait_for(PLAYING, bound=30)
                s.eval(TOGGLE)
                self.assertFalse(s.eval("!!" + ERROR))
                # the preview's request made 11 s after its arm: refused, and
                # the panel says so in the system's words
                s.eval(LATE)
                s.eval(TOGGLE)
                s.wait_for("!!" + ERROR, bound=40)
                self.assertEqual(s.eval(ERROR + ".dataset.code"), "camera_denied")
                self.assertIn(s.eval(ERROR + ".textContent"), DENIED)
                # more than 10 s after the last arm, a request with none is refused
                self.assertEqual(s.eval(UNARMED), "NotAllowedError")
                # armed again, it plays again and the error is gone
                s.eval(TOGGLE)
                s.wait_for(PLAYING, bound=30)
                self.assertFalse(s.eval("!!" + ERROR))
            log = "\n".join(li.log_lines())
            self.assertIn("capture armed kind=camera", log)

    def test_a_screen_capture_needs_its_arm(self):
        with LoggedIn() as li, Display() as d:
            args = ["--browser-arg=--use-fake-ui-for-media-stream", "--browser-arg=--use-fake-device-for-media-stream",
                    "--browser-arg=--auto-select-desktop-capture-source=Entire screen"]
            with li.shell(d, extra_args=args) as s:
                self.assertEqual(s.eval(SCREEN), {"ok": False, "name": "NotAllowedError"})
                s.eval("__brindle.invoke('video_arm_capture', {kind: 'screen'})")
                got = s.eval(SCREEN)
                self.assertTrue(got["ok"], got)
                # the box of 1080p60 holds the capture
                self.assertLessEqual(got["height"], 1080)
                self.assertEqual(s.eval(SCREEN), {"ok": False, "name": "NotAllowedError"})


if __name__ == "__main__":
    unittest.main()
