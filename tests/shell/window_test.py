"""The main window under a real window manager, set up as the program sets
it up: its placement on two monitors, the window rectangle of a test run,
the minimum size, the first frames, the window manager's own maximise, the
web view settings report, the capture permissions and the stored images."""
import ctypes
import ctypes.util
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from automation import CHROMIUM, HARNESS, Display, Shell, need, temp_data_dir, wait_until  # noqa: E402

IMAGES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data", "images")
TITLE = "Brindle test page"
# Two monitors side by side on a 1920 × 1080 screen. Xvfb's RandR takes no
# monitors of its own (xrandr --setmonitor leaves its one monitor as it is),
# so the harness is told them; the window manager sees one screen.
TWO = ((0, 0, 960, 1080), (960, 0, 960, 1080))
TWO_ARG = "--monitors=" + ";".join("%d,%d,%d,%d" % m for m in TWO)


class XFrames:
    """Reads a window's pixels straight from the X server (XGetImage over
    libX11), as they are on the screen at that moment."""

    class _Image(ctypes.Structure):
        # The head of XImage, up to the fields read here.
        _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                    ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int),
                    ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                    ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                    ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]

    def __init__(self, display_name):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XGetImage.restype = ctypes.POINTER(self._Image)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XFree.argtypes = [ctypes.c_void_p]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XSetErrorHandler.argtypes = [ctypes.c_void_p]
        # A window that goes between the look and the read is no reason to end the test.
        self._ignore = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        self.x.XSetErrorHandler(ctypes.cast(self._ignore, ctypes.c_void_p))
        self.d = self.x.XOpenDisplay(display_name.encode())
        if not self.d:
            raise OSError("cannot open " + display_name)

    def count(self, win, width, height, colours):
        """How many of the window's pixels are now each of the (r, g, b)
        colours; None when it could not be read."""
        img = self.x.XGetImage(self.d, int(win), 0, 0, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        if not img:
            return None
        try:
            im = img.contents
            if im.bits_per_pixel != 32 or (im.red_mask, im.green_mask, im.blue_mask) != (0xFF0000, 0xFF00, 0xFF):
                raise AssertionError("the test reads 32-bit RGB pixels")
            raw = ctypes.string_at(im.data, im.bytes_per_line * im.height)
            wanted = {(r << 16) | (g << 8) | b: i for i, (r, g, b) in enumerate(colours)}
            found = [0] * len(colours)
            for row in range(im.height):
                line = memoryview(raw)[row * im.bytes_per_line:row * im.bytes_per_line + 4 * im.width].cast("I")
                for px in line:
                    i = wanted.get(px & 0xFFFFFF)
                    if i is not None:
                        found[i] += 1
            return found
        finally:
            self.x.XFree(img.contents.data)
            self.x.XFree(img)


class WindowTest(unittest.TestCase):
    def setUp(self):
        need(HARNESS and os.path.exists(HARNESS), "the shell harness")
        need(os.access(CHROMIUM, os.X_OK), "chromium")
        for tool in ("Xvfb", "openbox", "xdotool", "wmctrl", "xwininfo", "xrandr"):
            need(shutil.which(tool), tool)
        self.shells = []
        self.dirs = []

    def tearDown(self):
        for s in self.shells:
            s.close()
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)

    def data(self, config=None):
        d = temp_data_dir()
        self.dirs.append(d)
        if config is not None:
            with open(os.path.join(d, "shell.json"), "w") as f:
                json.dump(config, f)
        return d

    def start(self, display, data, *args):
        s = Shell.start(HARNESS, data, headless=False, env=display.env(), extra_args=args)
        self.shells.append(s)
        return s

    def state(self, s):
        return s.eval("__brindle.invoke('win', {action: 'state'})")

    def window_id(self, display):
        def find():
            out = subprocess.run(["wmctrl", "-l"], env=display.env(), capture_output=True, text=True).stdout
            for line in out.splitlines():
                if line.endswith(TITLE):
                    return line.split()[0]
            return None
        win = wait_until(find)
        self.assertIsNotNone(win, "no window titled " + TITLE)
        return win

    def xwininfo(self, display, win):
        out = subprocess.run(["xwininfo", "-id", win], env=display.env(), capture_output=True, text=True).stdout
        fields = dict(l.strip().split(":", 1) for l in out.splitlines() if ":" in l)
        return tuple(int(fields[k].strip()) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width",
                                                       "Height"))

    def stderr_of(self, s):
        s.exit()
        return s.proc.stderr.read()

    def test_a_window_rectangle_is_exact_and_moves_save_nothing(self):
        with Display((1920, 1080)) as d:
            data = self.data()
            s = self.start(d, data, "--rect", "10,20,1300,900", TWO_ARG)
            self.assertEqual(self.state(s)["rect"], {"x": 10, "y": 20, "width": 1300, "height": 900})
            win = self.window_id(d)
            self.assertEqual(self.xwininfo(d, win), (10, 20, 1300, 900))
            subprocess.run(["xdotool", "windowmove", win, "200", "150"], env=d.env(), check=True)
            self.assertTrue(wait_until(lambda: self.state(s)["rect"]["x"] == 200))
            # Well past the save's debounce: a test run saves no placement.
            time.sleep(2)
            self.assertFalse(os.path.exists(os.path.join(data, "shell.json")))
            err = self.stderr_of(s)
            self.assertIn("window placed rect=10,20,1300,900", err)
            self.assertNotIn("window placement monitors", err)

    def test_a_move_is_saved_after_the_debounce(self):
        # The save asks the browser for the window off the main thread: the
        # page's calls are answered meanwhile, and shell.json gets the place.
        with Display((1920, 1080)) as d:
            data = self.data({"lang": "system", "zoom": 100,
                              "window": {"rect": {"x": 100, "y": 100, "width": 900, "height": 700},
                                         "maximized": False}})
            s = self.start(d, data, TWO_ARG)
            win = self.window_id(d)
            subprocess.run(["xdotool", "windowmove", win, "400", "200"], env=d.env(), check=True)

            def saved():
                with open(os.path.join(data, "shell.json")) as f:
                    rect = json.load(f).get("window", {}).get("rect")
                now = self.state(s)["rect"]
                return rect if rect == now and rect["x"] != 100 else None

            rect = wait_until(saved)
            self.assertIsNotNone(rect, "the moved window's place was not saved")
            self.assertEqual((rect["width"], rect["height"]), (900, 700))

    def test_a_saved_rectangle_is_restored_on_its_monitor(self):
        cases = [
            ("on the right monitor", {"x": 1100, "y": 100, "width": 700, "height": 600},
             {"x": 1100, "y": 100, "width": 700, "height": 600}),
            ("larger than its monitor", {"x": 1000, "y": 0, "width": 1200, "height": 900},
             {"x": 960, "y": 0, "width": 960, "height": 900}),
        ]
        with Display((1920, 1080)) as d:
            for name, saved, placed in cases:
                with self.subTest(name):
                    data = self.data({"lang": "system", "zoom": 100, "window": {"rect": saved, "maximized": False}})
                    s = self.start(d, data, TWO_ARG)
                    self.assertEqual(self.state(s)["rect"], placed)
                    err = self.stderr_of(s)
                    self.assertIn("window placement monitors=2 restored=true", err)

    def test_an_off_screen_rectangle_is_centred(self):
        with Display((1920, 1080)) as d:
            data = self.data({"lang": "system", "zoom": 100,
                              "window": {"rect": {"x": 5000, "y": 5000, "width": 800, "height": 600},
                                         "maximized": False}})
            s = self.start(d, data, TWO_ARG)
            r = self.state(s)["rect"]
            # Centred in the monitor it opened on.
            centred = [m for m in TWO if r["x"] == m[0] + (m[2] - r["width"]) // 2
                       and r["y"] == m[1] + (m[3] - r["height"]) // 2]
            self.assertTrue(centred, r)
            self.assertIn("window placement monitors=2 restored=false", self.stderr_of(s))

    def test_the_window_managers_maximise_reaches_the_page(self):
        with Display() as d:
            s = self.start(d, self.data())
            s.eval("window.shellWindow = []; addEventListener('shell-window', e => shellWindow.push(e.detail)); true")
            win = self.window_id(d)
            subprocess.run(["wmctrl", "-i", "-r", win, "-b", "add,maximized_vert,maximized_horz"], env=d.env(),
                           check=True)
            s.wait_for("shellWindow.some(d => d.maximized === true)")
            subprocess.run(["wmctrl", "-i", "-r", win, "-b", "remove,maximized_vert,maximized_horz"], env=d.env(),
                           check=True)
            s.wait_for("shellWindow.some(d => d.maximized === false)")
            state = s.eval("__brindle.invoke('window_control', {action: 'state'})")
            self.assertEqual((state["maximized"], state["system_caption"]), (False, True))

    def test_a_window_made_too_small_is_set_back(self):
        with Display() as d:
            s = self.start(d, self.data())
            win = self.window_id(d)
            subprocess.run(["xdotool", "windowsize", win, "500", "300"], env=d.env(), check=True)
            # The resize lands, then is undone to the minimum client area.
            s.wait_for("innerWidth >= 940 && innerHeight >= 560 && "
                       "__brindle.invoke('win', {action: 'state'}).then(s => s.rect.width >= 940)")
            self.assertGreaterEqual(s.eval("innerWidth"), 940)
            self.assertGreaterEqual(s.eval("innerHeight"), 560)

    def test_the_loaded_page_shows_no_white_pixel(self):
        from PIL import Image
        with Display() as d:
            s = self.start(d, self.data(), "--rect", "100,80,1000,700")
            s.wait_for("window.entryRan === true")
            import io
            png = Image.open(io.BytesIO(s.screenshot())).convert("RGB")
            self.assertNotIn((255, 255, 255), set(png.getdata()))

    def test_no_white_frame_from_the_first_paint_on(self):
        # Read from the X server as fast as it answers, from the moment the
        # window maps: once chromium has painted the dark start page, no frame
        # through the pages' load shows white (the desktop under the window is
        # black). Before its first frame chromium's own window may show its
        # white background for a moment; a bare chromium window does the same.
        white, dark = (255, 255, 255), (0x11, 0x14, 0x17)
        with Display() as d:
            frames = XFrames(d.name)
            data = self.data()
            sock = os.path.join(data, "automation.sock")
            proc = subprocess.Popen([HARNESS, "--data", data, "--automation=" + sock, "--rect", "100,80,1000,700"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=d.env(), text=True)
            try:
                def mapped():
                    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "Brindle"], env=d.env(),
                                         capture_output=True, text=True).stdout.split()
                    return out[0] if out else None
                win = wait_until(mapped, 60)
                self.assertIsNotNone(win, "no window mapped")
                _, _, width, height = self.xwininfo(d, win)
                # The first paint can be seconds after the map on a busy
                # machine; what counts is the five seconds that follow it.
                read, painted, painted_at, started = [], None, 0.0, time.monotonic()
                while True:
                    now = time.monotonic()
                    if (now - started > 60) if painted is None else (now - painted_at > 5):
                        break
                    n = frames.count(win, width, height, (white, dark))
                    if n is not None:
                        read.append(n)
                        if painted is None and n[1] > width * height // 2:
                            painted, painted_at = len(read) - 1, time.monotonic()
                self.assertIsNotNone(painted, "the start page was never painted")
                after = [w for w, _ in read[painted:]]
                self.assertEqual(max(after), 0, "white in %d of the %d frames after the first paint" %
                                 (sum(1 for w in after if w), len(after)))
                self.assertEqual(proc.stdout.readline().strip(), "ready")
            finally:
                proc.terminate()
                proc.wait(timeout=30)
                proc.stdout.close()

    def test_a_new_window_goes_to_the_confirm_and_none_is_left(self):
        with Display() as d:
            s = self.start(d, self.data())
            s.wait_for("window.entryRan === true")
            win = self.window_id(d)

            def windows():
                out = subprocess.run(["wmctrl", "-l"], env=d.env(), capture_output=True, text=True).stdout
                return [line.split()[0] for line in out.splitlines() if line.strip()]
            self.assertEqual(windows(), [win])
            s.eval("window.open('https://chat.example.org/invite/abc'); true")
            # Chromium maps the new window as it makes it, held at its start;
            # the shell closes it once it has read its first request (a few
            # tens of milliseconds here). None is left.
            self.assertTrue(wait_until(lambda: windows() == [win], 30), windows())
            time.sleep(1)
            self.assertEqual(windows(), [win])
            err = self.stderr_of(s)
            self.assertIn("new window routed to the confirm scheme=https", err)
            self.assertIn("external link: https://chat.example.org/invite/abc", err)

    def test_the_settings_report_and_the_muted_flag(self):
        with Display() as d:
            data = self.data()
            s = self.start(d, data, "--mute")
            state = s.eval("__brindle.invoke('window_control', {action: 'state'})")
            self.assertEqual(state["webview"], {
                "default_context_menus": False, "status_bar": None, "zoom_control": False,
                "browser_accelerator_keys": False, "pinch_zoom": False, "swipe_navigation": False, "devtools": True,
                "screen_capture_gate": True, "saves_in_profile_off": True, "camera_state_reset": True})
            # The page's context menu and zoom keys get no default.
            prevented = s.eval("""(() => {
              const menu = new MouseEvent('contextmenu', {bubbles: true, cancelable: true});
              const zoom = new KeyboardEvent('keydown', {key: '+', ctrlKey: true, bubbles: true, cancelable: true});
              const typing = new KeyboardEvent('keydown', {key: 'a', bubbles: true, cancelable: true});
              document.body.dispatchEvent(menu); document.body.dispatchEvent(zoom); document.body.dispatchEvent(typing);
              return [menu.defaultPrevented, zoom.defaultPrevented, typing.defaultPrevented];
            })()""")
            self.assertEqual(prevented, [True, True, False])
            err = self.stderr_of(s)
            self.assertIn("webview audio muted (test-hooks)", err)
            self.assertIn("webview settings applied", err)

    def test_capture_needs_a_fresh_arm(self):
        with Display() as d:
            s = self.start(d, self.data(), "--browser-arg=--use-fake-device-for-media-stream")
            get = ("navigator.mediaDevices.getUserMedia(%s).then(m => { m.getTracks().forEach(t => t.stop()); "
                   "return 'granted'; }, e => e.name)")
            self.assertEqual(s.eval(get % "{audio: true}"), "granted")
            self.assertEqual(s.eval(get % "{video: true}"), "NotAllowedError")
            # The camera as long after its arm as the case says (the arm's
            # 10 s end resets it to denied).
            for after, want in ((3, "granted"), (11, "NotAllowedError")):
                with self.subTest(after=after):
                    s.eval("__brindle.invoke('video_arm_capture', {kind: 'camera'})")
                    time.sleep(after)
                    self.assertEqual(s.eval(get % "{video: true}"), want)
            self.assertEqual(s.eval(get % "{audio: true}"), "granted")
            err = self.stderr_of(s)
            self.assertIn("permission request kind=camera allowed=Allow", err)
            self.assertIn("permission request kind=camera allowed=Deny", err)

    def test_a_screen_capture_needs_its_own_fresh_arm(self):
        with Display() as d:
            s = self.start(d, self.data(), "--browser-arg=--use-fake-ui-for-media-stream",
                           "--browser-arg=--use-fake-device-for-media-stream")
            screen = ("navigator.mediaDevices.getDisplayMedia({video: true}).then(m => { "
                      "m.getTracks().forEach(t => t.stop()); return 'granted'; }, e => e.name)")
            self.assertEqual(s.eval(screen), "NotAllowedError")
            s.eval("__brindle.invoke('video_arm_capture', {kind: 'camera'})")
            self.assertEqual(s.eval(screen), "NotAllowedError")  # a camera arm is no screen arm
            s.eval("__brindle.invoke('video_arm_capture', {kind: 'screen'})")
            self.assertEqual(s.eval(screen), "granted")
            self.assertEqual(s.eval(screen), "NotAllowedError")  # one capture per arm
            # The page cannot answer for the shell: a guessed answer refuses.
            s.eval("__brindle.invoke('video_arm_capture', {kind: 'screen'})")
            forged = ("(() => { const p = navigator.mediaDevices.getDisplayMedia({video: true})"
                      ".then(m => { m.getTracks().forEach(t => t.stop()); return 'granted'; }, e => e.name);"
                      " for (let i = 1; i < 20; i++) __brindleScreenAnswer(i, 'guess'); return p; })()")
            self.assertEqual(s.eval(forged), "NotAllowedError")
            err = self.stderr_of(s)
            self.assertEqual(err.count("screen capture starting allowed=true"), 2, err)
            self.assertIn("screen capture starting allowed=false", err)

    def test_no_password_or_form_is_kept(self):
        with Display() as d:
            data = self.data()
            s = self.start(d, data)
            s.eval("""(() => {
              const f = document.createElement('form'); f.method = 'post'; f.action = '/signed-in';
              f.innerHTML = '<input name=user autocomplete=username value=dave>'
                + '<input name=pw type=password autocomplete=current-password value="a long password here">';
              document.body.append(f); f.requestSubmit(); return true; })()""")
            s.wait_for("location.pathname === '/signed-in'")
            s.exit()
        profile = os.path.join(data, "webview2", "EBWebView", "Default")
        with open(os.path.join(profile, "Preferences")) as f:
            prefs = json.load(f)
        self.assertFalse(prefs["credentials_enable_service"])
        self.assertFalse(prefs["credentials_enable_autosignin"])
        self.assertFalse(prefs["autofill"]["profile_enabled"])
        self.assertFalse(prefs["autofill"]["credit_card_enabled"])
        self.assertFalse(prefs["translate"]["enabled"])
        # The browser keeps its password store, empty.
        import sqlite3
        with sqlite3.connect("file:%s?mode=ro" % os.path.join(profile, "Login Data"), uri=True) as db:
            self.assertEqual(db.execute("select count(*) from logins").fetchone()[0], 0)

    def test_stored_images_load_and_bad_ones_fail(self):
        with open(os.path.join(IMAGES, "SHA256SUMS")) as f:
            listed = [line.split() for line in f if line.strip()]
        data = self.data()
        stored = {}
        for sha, name in listed:
            with open(os.path.join(IMAGES, name), "rb") as f:
                body = f.read()
            self.assertEqual(hashlib.sha256(body).hexdigest(), sha, name + " is not the file its provenance names")
            kind = "attachment" if name.endswith(".webp") else "avatar"
            os.makedirs(os.path.join(data, "media", kind), exist_ok=True)
            with open(os.path.join(data, "media", kind, sha), "wb") as f:
                f.write(body)
            stored[name] = (kind, sha)
        # Bytes that no longer hash to their name are not served.
        png_kind, png_sha = stored["basn6a08.png"]
        with open(os.path.join(IMAGES, "basn0g01.png"), "rb") as f:
            swapped = f.read()
        changed = "%064x" % (int(png_sha, 16) ^ 1)
        with open(os.path.join(data, "media", "avatar", changed), "wb") as f:
            f.write(swapped)
        s = Shell.start(HARNESS, data, headless=True)
        self.shells.append(s)
        load = ("new Promise(r => { const i = new Image(); i.onload = () => r(['load', i.naturalWidth, i.naturalHeight]); "
                "i.onerror = () => r(['error', 0, 0]); i.src = %s; })")
        origin = "https://vmedia.brindle.invalid/"
        from PIL import Image
        for name, (kind, sha) in stored.items():
            with self.subTest(name):
                with Image.open(os.path.join(IMAGES, name)) as im:
                    size = im.size
                self.assertEqual(s.eval(load % json.dumps(origin + kind + "/" + sha + "?v=1")), ["load", *size])
        for bad in (png_sha.upper(), png_sha + "/", "0" * 64, png_sha[:63], png_sha + "0", changed):
            with self.subTest(bad):
                self.assertEqual(s.eval(load % json.dumps(origin + "avatar/" + bad)), ["error", 0, 0])
        for bad in ("Avatar/" + png_sha, "avatars/" + png_sha, "attachment/" + png_sha, "/avatar/" + png_sha, ""):
            with self.subTest(bad):
                self.assertEqual(s.eval(load % json.dumps(origin + bad)), ["error", 0, 0])
        # Its own origin allows any: a cross-origin image may be drawn and read back.
        drawn = s.eval("new Promise(r => { const i = new Image(); i.crossOrigin = 'anonymous'; "
                       "i.onload = () => { const c = document.createElement('canvas'); c.width = i.naturalWidth; "
                       "c.height = i.naturalHeight; c.getContext('2d').drawImage(i, 0, 0); "
                       "try { r(c.toDataURL().slice(0, 22)); } catch (e) { r(e.name); } }; "
                       "i.onerror = () => r('error'); i.src = %s; })" % json.dumps(origin + png_kind + "/" + png_sha))
        self.assertEqual(drawn, "data:image/png;base64,")
        # The pages' policy keeps scripts from fetching it: refused by
        # connect-src, not by the origin (which allows any).
        fetched = s.eval("(async () => { const seen = []; const note = e => seen.push(e.effectiveDirective);"
                         " addEventListener('securitypolicyviolation', note);"
                         " const got = await fetch(%s).then(() => 'fetched', e => e.name);"
                         " await new Promise(r => setTimeout(r, 100)); removeEventListener('securitypolicyviolation', note);"
                         " return [got, seen]; })()" % json.dumps(origin + png_kind + "/" + png_sha))
        self.assertEqual(fetched, ["TypeError", ["connect-src"]])


if __name__ == "__main__":
    unittest.main(verbosity=2)
