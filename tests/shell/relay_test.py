"""The loopback relay as the shell runs it, with real chromium as the page:
the page at the app's origin reaches the relay's bound port (in its policy,
granted the loopback address space) with fetch and a websocket, through to a
Node `ws` upstream; the upstream's own port stays outside the policy."""
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from automation import CHROMIUM, HARNESS, Shell, need, temp_data_dir  # noqa: E402

WS_PEER = os.environ.get("BRINDLE_WS_PEER_DIR", "")

# What the page does through the relay: the validate route with fetch, then
# the signalling websocket (the upstream greets, echoes, and sees our close).
PAGE = """(async ([url, upstream]) => {
  const out = {};
  const http = 'http' + url.slice(2);
  try {
    const r = await fetch(http + '/rtc/validate?access_token=t');
    out.validate = {status: r.status, body: await r.text()};
  } catch (e) {
    out.validate = {failed: String(e)};
  }
  try {
    await fetch('http://127.0.0.1:' + upstream + '/rtc/validate');
    out.outside = 'reached';
  } catch (e) {
    out.outside = 'refused';
  }
  const ws = new WebSocket(url + '/rtc/v1?access_token=t');
  const queue = [];
  let waiting = null;
  const push = (item) => (waiting ? (waiting(item), (waiting = null)) : queue.push(item));
  const next = () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => (waiting = r)));
  ws.onmessage = (e) => push({text: String(e.data)});
  ws.onclose = (e) => push({close: e.code});
  out.open = await new Promise((resolve) => {
    ws.onopen = () => resolve(true);
    ws.onerror = () => resolve(false);
  });
  if (!out.open) return out;
  out.hello = await next();
  ws.send('through é');
  out.echo = await next();
  ws.close(4004, 'page done');
  out.close = await next();
  return out;
})"""


def wait_for_file(path, bound=10.0):
    """The file's text once it holds a whole line: the peer creates the file
    and writes its line in two steps."""
    deadline = time.monotonic() + bound
    text = ""
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                text = f.read()
            if text.endswith("\n"):
                break
        time.sleep(0.05)
    return text


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RelayTest(unittest.TestCase):
    def setUp(self):
        need(HARNESS and os.path.exists(HARNESS), "the shell harness")
        need(os.access(CHROMIUM, os.X_OK), "chromium")
        need(shutil.which("node") and os.path.isdir(os.path.join(WS_PEER, "node_modules", "ws")), "node ws")
        self.data = temp_data_dir()
        self.addCleanup(shutil.rmtree, self.data, True)
        self.port = free_port()
        self.log = os.path.join(self.data, "upstream.log")
        self.upstream = subprocess.Popen(["node", os.path.join(WS_PEER, "plain.js"), "server", str(self.port), self.log],
                                         stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.upstream.stdout.close)
        self.addCleanup(self.upstream.wait)
        self.addCleanup(self.upstream.terminate)
        self.assertEqual(self.upstream.stdout.readline().strip(), "ready")

    def test_page_reaches_the_upstream_through_the_relay(self):
        with Shell.start(HARNESS, self.data, extra_args=["--relay"]) as s:
            self.assertTrue(s.wait_for("document.readyState === 'complete'"))
            url = s.eval("__brindle.invoke('relay_session', {port: %d})" % self.port)["url"]
            self.assertRegex(url, r"^ws://127\.0\.0\.1:\d+/[0-9a-f]{32}/[0-9a-f]{32}$")
            got = s.eval(PAGE + "(%s)" % json.dumps([url, self.port]))
        # The ws server answers a plain request 426; the page reading it at
        # all shows the relay's CORS lines were accepted.
        self.assertEqual(got["validate"], {"status": 426, "body": "Upgrade Required"})
        self.assertEqual(got["outside"], "refused")
        self.assertEqual((got["open"], got["hello"], got["echo"], got["close"]),
                         (True, {"text": "hello"}, {"text": "through é"}, {"close": 4004}))
        # The page's close reached the upstream with its code and reason.
        self.assertEqual(wait_for_file(self.log), "closed 4004 page done\n")


if __name__ == "__main__":
    unittest.main()
