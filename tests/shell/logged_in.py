"""A real shell logged in to the standalone test instance: the shell harness
with the program's pages and a real core (--core), on a profile that
core_driver logged in to the instance first.

    from automation import Display
    from logged_in import LoggedIn, need_peers

    need_peers()                             # skips (fails under CI) without them
    with LoggedIn() as li, Display() as d:   # instance, work folder, login
        with li.shell(d) as shell:           # automation.Shell, on the home view
            shell.eval("...")
        li.log_lines()                       # the program's log file, a line each

Everything lives in one work folder: the portable folder `app` (its `data`
is the shell's data folder; `li.program()` puts the real program file
beside it), and the credential, config, data-home, runtime and TMPDIR
folders the processes get in `li.env`, so nothing of the user's is read or
written (and the program, which refuses to start from a temporary folder,
starts from this one).
The instance is given `accounts` (alice) and whatever `instance` adds.
ctest sets BRINDLE_SHELL_HARNESS, BRINDLE_CORE_DRIVER, BRINDLE_TEST_INSTANCE
and BRINDLE_PROGRAM.
"""
import json
import os
import shutil
import subprocess
import tempfile

from automation import CHROMIUM, HARNESS, Shell, need

CORE_DRIVER = os.environ.get("BRINDLE_CORE_DRIVER", "")
TEST_INSTANCE = os.environ.get("BRINDLE_TEST_INSTANCE", "")
PROGRAM = os.environ.get("BRINDLE_PROGRAM", "")

HANDLE = "alice"
PASSWORD = "alice long password"
# The instance as a guild host of its own communities, for make_guild.
GUILD_HOST = {"roles": ["account", "community"], "guild": {}}
# The pages' home view, once app.status said logged_in.
HOME = "!!document.querySelector('[data-testid=\"user-bar\"]')"


def need_peers(*tools):
    need(HARNESS and os.path.exists(HARNESS), "the shell harness")
    need(CORE_DRIVER and os.path.exists(CORE_DRIVER), "core_driver")
    need(TEST_INSTANCE and os.path.exists(TEST_INSTANCE), "the test instance")
    need(os.access(CHROMIUM, os.X_OK), "chromium")
    for tool in ("Xvfb", "openbox") + tools:
        need(shutil.which(tool), tool)


class LoggedIn:
    def __init__(self, instance=None, root=None, extra_names=(), control=False):
        """`instance` adds to the instance's configuration; `extra_names` are
        further host names of the instance (a guild host), resolved to it.
        `root` holds the work folder (a temporary folder by default). With
        `control` the instance takes commands (`command`)."""
        self.config = {"port": 0, "name": "localhost", "certificate": "self-signed", "roles": ["account"],
                       "accounts": [{"handle": HANDLE, "password": PASSWORD}]}
        self.config.update(instance or {})
        self.extra_names = list(extra_names)
        self.work = tempfile.mkdtemp(prefix="brindle-li-", dir=root)
        self.portable = os.path.join(self.work, "app")
        self.data = os.path.join(self.portable, "data")
        os.makedirs(self.data)
        # A socket path must stay short: the runtime folder is a temporary one.
        self.runtime = tempfile.mkdtemp(prefix="brindle-run-")
        os.chmod(self.runtime, 0o700)
        self.env = dict(os.environ,
                        BRINDLE_CREDENTIAL_DIR=self.path("credentials"),
                        XDG_CONFIG_HOME=self.path("config"),
                        XDG_DATA_HOME=self.path("share"),
                        XDG_RUNTIME_DIR=self.runtime,
                        TMPDIR=self.path("tmp"))
        os.makedirs(self.env["TMPDIR"])
        self.instance = None
        self.control = control
        self.origin = self.pin = self.port = None

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def __enter__(self):
        try:
            self._start_instance()
            self.login()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _start_instance(self):
        config = self.path("instance.json")
        with open(config, "w") as f:
            json.dump(self.config, f)
        args = [TEST_INSTANCE, "--config", config] + (["--control"] if self.control else [])
        self.instance = subprocess.Popen(args, stdin=subprocess.PIPE if self.control else None,
                                         stdout=subprocess.PIPE, text=True)
        ready = json.loads(self.instance.stdout.readline())
        self.origin, self.pin, self.port = ready["origin"], ready["pin"], ready["port"]

    def command(self, *words):
        """One control command (tests/instance/control.hpp); answers its value."""
        self.instance.stdin.write(json.dumps(list(words)) + "\n")
        self.instance.stdin.flush()
        answer = json.loads(self.instance.stdout.readline())
        if "error" in answer:
            raise AssertionError("%s: %s" % (words[0], answer["error"]))
        return answer["ok"]

    def make_guild(self, name, others=()):
        """A guild on the instance's own host (started with GUILD_HOST and
        control), owned by alice, whose members are alice and the users
        `others` names; answers {"guild", "channel" (its text channel
        general), "users": handle -> user id}."""
        users = {h: self.command("user_id", "localhost", h) for h in (HANDLE, *others)}
        guild = self.command("create_guild", "localhost", name)
        full = next(g for g in self.command("guilds_json", "localhost", users[HANDLE]) if g["guild"]["id"] == guild)
        if full["guild"]["owner_id"] != users[HANDLE]:
            raise AssertionError("the guild's owner is not %s" % HANDLE)
        channel = next(c["id"] for c in full["channels"] if c["name"] == "general")
        return {"guild": guild, "channel": channel, "users": users}

    def core_args(self):
        """The options that reach the instance, for core_driver and the harness alike."""
        args = ["--origin", self.origin, "--pin", self.pin, "--resolve", "localhost=%d" % self.port]
        for name in self.extra_names:
            args += ["--resolve", "%s=%d" % (name, self.port)]
        return args

    def driver(self, *requests):
        """Runs core_driver on the shell's data folder with these requests
        (the shell must not be running); answers its answers, events aside."""
        proc = subprocess.run([CORE_DRIVER, "--data-dir", self.data, *self.core_args()],
                              input="".join(json.dumps(r) + "\n" for r in requests), capture_output=True,
                              text=True, env=self.env, timeout=120)
        if proc.returncode != 0:
            raise AssertionError("core_driver ended with %d: %s" % (proc.returncode, proc.stderr[-2000:]))
        lines = [json.loads(line) for line in proc.stdout.splitlines() if line.strip()]
        return [line for line in lines if "event" not in line]

    def login(self):
        host = {"origin": self.origin, "host": "localhost", "port": self.port, "pin": self.pin, "lan": None}
        answer, = self.driver({"op": "account.login", "handle": HANDLE + "@localhost", "password": PASSWORD,
                               "replace_device": False, "host": host})
        if (answer.get("ok") or {}).get("kind") != "ok":
            raise AssertionError("the login failed: %r" % answer)

    def shell(self, display=None, extra_args=(), home=True):
        """The harness on the logged-in profile, under `display` (headless
        without one), with the program's pages; waits for the home view."""
        env = dict(display.env() if display else os.environ)
        env.update({k: v for k, v in self.env.items() if k.startswith(("BRINDLE_", "XDG_")) or k == "TMPDIR"})
        args = ["--app-pages", "--core", *self.core_args(), *extra_args]
        shell = Shell.start(HARNESS, self.data, headless=display is None, env=env, extra_args=args)
        if home:
            try:
                shell.wait_for(HOME, bound=60)
            except BaseException:
                shell.close()
                raise
        return shell

    def program(self):
        """The real program file in the portable folder (a hard link when the
        file system allows it); its data folder is the shell's."""
        need(PROGRAM and os.path.exists(PROGRAM), "the program")
        target = os.path.join(self.portable, "brindle")
        if not os.path.exists(target):
            try:
                os.link(PROGRAM, target)
            except OSError:
                shutil.copy2(PROGRAM, target)
        return target

    def log_lines(self):
        """The program's log file (data/logs/brindle.log), one text a line:
        "<time> <LEVEL> <message> name=value ...", as written."""
        try:
            with open(os.path.join(self.data, "logs", "brindle.log"), encoding="utf-8", errors="replace") as f:
                return [line for line in f.read().splitlines() if line.strip()]
        except FileNotFoundError:
            return []

    def close(self):
        if self.instance and self.instance.stdin:
            self.instance.stdin.close()
        if self.instance and self.instance.poll() is None:
            self.instance.terminate()
            self.instance.wait(timeout=30)
        if self.instance and self.instance.stdout:
            self.instance.stdout.close()
        shutil.rmtree(self.work, ignore_errors=True)
        shutil.rmtree(self.runtime, ignore_errors=True)
