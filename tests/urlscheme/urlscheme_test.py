#!/usr/bin/python3
"""The brindle:// registration against the desktop's own tools. Each case
has user folders of its own (XDG_DATA_HOME, XDG_CONFIG_HOME, and empty
system folders, so that nothing installed on the machine answers), a handler
set up beforehand as another program would leave it, and one pass of the
probe; then xdg-mime, gio, desktop-file-validate and xdg-open say what they
make of the result.

Environment: URLSCHEME_PROBE.
"""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

PROBE = os.environ["URLSCHEME_PROBE"]
IN_CI = bool(os.environ.get("CI"))
MIME = "x-scheme-handler/brindle"
WAIT = 30


def need(test, *programs):
    missing = [p for p in programs if shutil.which(p) is None]
    if missing:
        if IN_CI:
            test.fail(f"{', '.join(missing)} missing, and CI is set (run scripts/setup)")
        test.skipTest(f"{', '.join(missing)} missing")


def executable(path, body="#!/bin/sh\nexit 0\n"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(body)
    os.chmod(path, 0o755)


class Case:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="brindle-urlscheme-")
        self.data = os.path.join(self.root, "data")
        self.config = os.path.join(self.root, "config")
        self.apps = os.path.join(self.data, "applications")
        for d in ("home", "sysdata", "sysconfig"):
            os.makedirs(os.path.join(self.root, d))
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                                 "XDG_SESSION_DESKTOP", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID")}
        self.env.update(XDG_DATA_HOME=self.data, XDG_CONFIG_HOME=self.config, HOME=os.path.join(self.root, "home"),
                        XDG_DATA_DIRS=os.path.join(self.root, "sysdata"),
                        XDG_CONFIG_DIRS=os.path.join(self.root, "sysconfig"))
        self.exe = os.path.join(self.root, "my apps", "brindle")
        executable(self.exe)

    def run(self, *argv):
        p = subprocess.run(list(argv), env=self.env, capture_output=True, text=True, timeout=WAIT)
        return p.returncode, p.stdout, p.stderr

    def probe(self, *args):
        return self.run(PROBE, *args)

    def handler(self, exec_line, name="other.desktop"):
        """A handler of the scheme as another program leaves it."""
        os.makedirs(self.apps, exist_ok=True)
        with open(os.path.join(self.apps, name), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Other\nExec={exec_line}\nMimeType={MIME};\n")
        os.makedirs(self.config, exist_ok=True)
        with open(os.path.join(self.config, "mimeapps.list"), "w") as f:
            f.write(f"# kept\n[Default Applications]\ntext/html=web.desktop\n{MIME}={name}\n")


class Registration(unittest.TestCase):
    def setUp(self):
        need(self, "xdg-mime", "gio", "desktop-file-validate")
        self.case = Case()
        self.addCleanup(shutil.rmtree, self.case.root, True)

    def test_the_decision_table(self):
        c = self.case
        other = os.path.join(c.root, "elsewhere", "brindle")
        executable(other)
        gone = os.path.join(c.root, "deleted", "brindle")
        os.makedirs(os.path.join(c.root, "Program Files"))
        executable(os.path.join(c.root, "Program Files", "brindle"))
        REGISTERED, LEFT = "brindle:// registered for this Brindle.exe", "brindle:// already registered"
        cases = [
            ("no handler", None, False, REGISTERED, "replaced=false"),
            # The desktop library loads no entry whose Exec does not parse or
            # whose program is not there, so these read as no handler at all.
            ("an Exec of a lone quote", '"', False, REGISTERED, "replaced=false"),
            ("an Exec of only spaces", "   ", False, REGISTERED, "replaced=true"),
            ("this executable", f'"{c.exe}" %u', False, LEFT, None),
            ("this executable, installed here", f'"{c.exe}" %u', True, LEFT, None),
            ("another existing program", f'"{other}" %u', False, LEFT, None),
            ("another existing program, this one installed", f'"{other}" %u', True, REGISTERED, "replaced=true"),
            ("a deleted program", f'"{gone}" %u', False, REGISTERED, "replaced=false"),
            # The program taken is .../Program, which is no file.
            ("an unquoted path with a space", f'{c.root}/Program Files/brindle %u', False, REGISTERED,
             "replaced=false"),
        ]
        for name, exec_line, installed, line, replaced in cases:
            with self.subTest(name):
                shutil.rmtree(c.data, ignore_errors=True)
                shutil.rmtree(c.config, ignore_errors=True)
                if exec_line is not None:
                    c.handler(exec_line)
                if installed:
                    self.assertEqual(c.probe("install-location", f' "{os.path.dirname(c.exe)}/" ')[0], 0)
                rc, out, err = c.probe("ensure", c.exe)
                self.assertEqual(rc, 0, err)
                self.assertIn(line, err)
                if replaced:
                    self.assertIn(replaced, err)
                rc, query, _ = c.run("xdg-mime", "query", "default", MIME)
                self.assertEqual(query.strip(), "brindle.desktop" if line == REGISTERED else "other.desktop")

    def test_what_is_written(self):
        c = self.case
        os.makedirs(c.config)
        with open(os.path.join(c.config, "mimeapps.list"), "w") as f:
            f.write("# kept\n[Default Applications]\ntext/html=web.desktop\n")
        rc, out, err = c.probe("ensure", c.exe)
        self.assertIn("brindle:// registered for this Brindle.exe replaced=false", err)
        entry = os.path.join(c.apps, "brindle.desktop")
        rc, out, err = c.run("desktop-file-validate", entry)
        self.assertEqual((rc, out.strip()), (0, ""), err)
        with open(entry) as f:
            text = f.read()
        for line in (f'Exec="{c.exe}" %u', "Name=Brindle", f"MimeType={MIME};", "Icon=brindle", "NoDisplay=true",
                     "StartupWMClass=Brindle"):
            self.assertIn(line + "\n", text)
        self.assertTrue(os.path.isfile(os.path.join(c.data, "icons", "hicolor", "scalable", "apps", "brindle.svg")))
        self.assertEqual(c.run("xdg-mime", "query", "default", MIME)[1].strip(), "brindle.desktop")
        rc, out, err = c.run("gio", "mime", MIME)
        self.assertRegex(out, r"Default application for .*: brindle\.desktop")
        self.assertEqual(c.probe("command")[1].strip(), f"{c.exe} file")
        with open(os.path.join(c.config, "mimeapps.list")) as f:
            lists = f.read()
        self.assertIn("# kept", lists)
        self.assertIn("text/html=web.desktop", lists)
        # The next start of the same copy leaves it as it is.
        rc, out, err = c.probe("ensure", c.exe)
        self.assertIn("brindle:// already registered", err)

    def test_an_unwritable_applications_folder(self):
        c = self.case
        os.makedirs(c.data)
        with open(c.apps, "w") as f:
            f.write("a file where the folder goes")
        rc, out, err = c.probe("ensure", c.exe)
        self.assertRegex(err, r"WARN .*brindle:// not registered error=desktop file failed: \d+")
        self.assertFalse(os.path.exists(os.path.join(c.config, "mimeapps.list")))

    def test_xdg_open_starts_the_registered_program_with_the_link(self):
        need(self, "xdg-open")
        c = self.case
        got = os.path.join(c.root, "argv")
        stub = os.path.join(c.root, "stub", "brindle")
        executable(stub, "#!/usr/bin/python3\nimport json, sys\n"
                         f"open({got!r} + '.tmp', 'w').write(json.dumps(sys.argv[1:]))\n"
                         f"import os; os.rename({got!r} + '.tmp', {got!r})\n")
        rc, out, err = c.probe("ensure", stub)
        self.assertIn("brindle:// registered for this Brindle.exe", err)
        with open(os.path.join(c.apps, "brindle.desktop")) as f:
            self.assertIn(f"Exec={stub} %u\n", f.read(), "a plain path goes unquoted")
        # xdg-open hands scheme links to their handler only on a display; the
        # stub needs none, so the variable alone stands for one.
        c.env["DISPLAY"] = ":9999"
        rc, out, err = c.run("xdg-open", "brindle://invite/abc?x=1&y=2")
        self.assertEqual(rc, 0, err)
        end = time.monotonic() + WAIT
        while not os.path.exists(got) and time.monotonic() < end:
            time.sleep(0.1)
        with open(got) as f:
            self.assertEqual(f.read(), '["brindle://invite/abc?x=1&y=2"]')


if __name__ == "__main__":
    unittest.main(verbosity=2)
