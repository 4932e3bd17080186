#!/usr/bin/python3
"""The name the system's volume mixer shows for the browser's sound: a
PulseAudio server of the test's own, the real shell under Xvfb playing a
generated WAV in its page, and pactl reading the stream's properties.

Environment: BRINDLE_SHELL_HARNESS, SOURCE_DIR.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["SOURCE_DIR"], "tests", "shell"))
from automation import Display, Shell  # noqa: E402

HARNESS = os.environ["BRINDLE_SHELL_HARNESS"]
IN_CI = bool(os.environ.get("CI"))
WAIT = 30

# Three seconds of a 440 Hz tone as a WAV file, made in the page and played
# on a loop from a blob.
PLAY = """(async () => {
  const rate = 8000, n = rate * 3, data = new DataView(new ArrayBuffer(44 + n * 2));
  const text = (at, s) => [...s].forEach((c, i) => data.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF"); data.setUint32(4, 36 + n * 2, true); text(8, "WAVEfmt ");
  data.setUint32(16, 16, true); data.setUint16(20, 1, true); data.setUint16(22, 1, true);
  data.setUint32(24, rate, true); data.setUint32(28, rate * 2, true); data.setUint16(32, 2, true);
  data.setUint16(34, 16, true); text(36, "data"); data.setUint32(40, n * 2, true);
  for (let i = 0; i < n; i++) data.setInt16(44 + i * 2, Math.sin(i * 2 * Math.PI * 440 / rate) * 8000, true);
  const audio = new Audio(URL.createObjectURL(new Blob([data.buffer], {type: "audio/wav"})));
  audio.loop = true;
  window.__tone = audio;
  await audio.play();
  return !audio.paused;
})()"""


def need(test, *programs):
    missing = [p for p in programs if shutil.which(p) is None]
    if missing:
        if IN_CI:
            test.fail(f"{', '.join(missing)} missing, and CI is set (run scripts/setup)")
        test.skipTest(f"{', '.join(missing)} missing")


def sink_inputs(env):
    out = subprocess.run(["pactl", "list", "sink-inputs"], env=env, capture_output=True, text=True).stdout
    return [block for block in out.split("Sink Input #")[1:]]


class MixerName(unittest.TestCase):
    def test_the_browser_stream_carries_the_program_name(self):
        need(self, "pulseaudio", "pactl", "Xvfb", "openbox", "chromium")
        root = tempfile.mkdtemp(prefix="brindle-mixer-")
        self.addCleanup(shutil.rmtree, root, True)
        socket_path = os.path.join(root, "native")
        env = {**os.environ, "HOME": root, "XDG_RUNTIME_DIR": root, "PULSE_SERVER": "unix:" + socket_path}
        env.pop("PULSE_PROP_OVERRIDE", None)
        server = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "-L", "module-null-sink sink_name=test", "-L",
             f"module-native-protocol-unix socket={socket_path} auth-anonymous=1"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        self.addCleanup(server.terminate)
        end = time.monotonic() + WAIT
        while subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode != 0:
            self.assertLess(time.monotonic(), end, "the sound server did not start")
            time.sleep(0.1)

        with Display() as display:
            data = os.path.join(root, "data")
            os.makedirs(data)
            shell = Shell.start(HARNESS, data, headless=False, env={**env, "DISPLAY": display.name})
            try:
                self.assertTrue(shell.eval(PLAY))
                streams = []
                end = time.monotonic() + WAIT
                while not streams and time.monotonic() < end:
                    streams = sink_inputs(env)
                    time.sleep(0.2)
                self.assertTrue(streams, "the page's sound made no stream")
                # What the mixer lists the stream under. (Its icon stays the
                # browser's: chromium sets application.icon_name on each
                # stream itself, where the client's override does not reach.)
                for block in streams:
                    self.assertIn('application.name = "Brindle"', block, block)
                clients = subprocess.run(["pactl", "list", "clients"], env=env, capture_output=True, text=True).stdout
                self.assertIn('application.icon_name = "brindle"', clients)
            finally:
                shell.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
