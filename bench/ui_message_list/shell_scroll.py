#!/usr/bin/python3
"""The message view in the real shell (the harness with the program's pages
and a real core logged in to the test instance): a channel of 10,000
messages scrolled from its newest message up to its first, a fixed number of
pixels a frame, every older page fetched through the core on the way; beside
it the same rows drawn whole in a plain scrolling list over the view (its
first 300 frames). Reported: frame times (p50, p95), the list's DOM nodes at
the start and the most while scrolling, and the renderer's resident memory
after the long channel against the same walk through a 100-message channel
(after a full collection), with the JS heap.

    bench/ui_message_list/shell_scroll.py --build build [--count 10000] [--step 200]

The shell's frames are paced by the display (60 a second under Xvfb), so a
frame on time measures one interval: p95 ≤ 16.7 ms means at most one frame
in twenty took longer than an interval (a frame counts as late past 1.5
intervals). Texts only: the instance's control posts text messages.

Targets: p95 ≤ 16.7 ms, DOM nodes independent of the history's length,
memory growth ≤ 30 MB over the 100-message channel."""
import argparse
import json
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
args = argparse.ArgumentParser()
args.add_argument("--build", default=os.path.join(ROOT, "build"))
args.add_argument("--count", type=int, default=10_000)
args.add_argument("--step", type=int, default=200)
opts = args.parse_args()
BUILD = os.path.abspath(opts.build)
os.environ.setdefault("BRINDLE_SHELL_HARNESS", os.path.join(BUILD, "src/app/brindle_shell_harness"))
os.environ.setdefault("BRINDLE_CORE_DRIVER", os.path.join(BUILD, "tests/tools/core_driver"))
os.environ.setdefault("BRINDLE_TEST_INSTANCE", os.path.join(BUILD, "tests/instance/brindle-test-instance"))
sys.path.insert(0, os.path.join(ROOT, "tests", "shell"))
from automation import Display, chromium_processes, status_kib  # noqa: E402
from logged_in import GUILD_HOST, LoggedIn  # noqa: E402

FRAME_MS = 1000 / 60
TARGET_MEMORY_MB = 30
WORDS = ("the", "list", "keeps", "only", "what", "is", "near", "the", "view", "drawn", "while", "older",
         "pages", "come", "in", "from", "the", "host", "as", "the", "reader", "goes", "up")


def text(i):
    # short, medium and long lines, some over several lines, a bit of markdown
    n = (3, 12, 40, 90)[i % 4] + i % 5
    words = [WORDS[(i * 7 + k) % len(WORDS)] for k in range(n)]
    if i % 6 == 0:
        words[1] = "**%s**" % words[1]
    if i % 11 == 0:
        words.insert(n // 2, "\n")
    return "message %d: %s" % (i, " ".join(words))


# Scrolls the message list up STEP px a frame until the channel's start is
# shown; each step is announced as the reader's own (a wheel event), as a
# reader's scrolling is. Results in window.__walk.
WALK = """((step) => {
  const list = () => document.querySelector('.message-list');
  const nodes = () => list()?.getElementsByTagName('*').length ?? 0;
  const walk = window.__walk = {done: false, frames: [], startNodes: nodes(), maxNodes: 0, messages: new Set()};
  let last = performance.now();
  let stuck = 0;
  const frame = (now) => {
    walk.frames.push(now - last);
    last = now;
    const el = list();
    if (walk.frames.length % 10 === 0) walk.maxNodes = Math.max(walk.maxNodes, nodes());
    for (const m of el.querySelectorAll('[data-testid="message"]')) walk.messages.add(m.dataset.id);
    const atStart = !!document.querySelector('[data-testid="channel-start"]') && el.scrollTop <= 0;
    if (atStart || stuck > 600) { walk.done = true; walk.messages = walk.messages.size; return; }
    const before = el.scrollTop;
    el.dispatchEvent(new WheelEvent('wheel', {deltaY: -step}));
    el.scrollTop = before - step;
    stuck = before <= 0 ? stuck + 1 : 0;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  return true;
})(STEP)"""

# The same rows drawn whole: the rows now in the view copied round to COUNT,
# in a plain list over the view, scrolled up STEP px a frame for 300 frames.
PLAIN = """((count, step) => {
  const view = document.querySelector('.message-list');
  const box = view.getBoundingClientRect();
  const rows = [...view.querySelectorAll('[data-testid="message"]')].map((m) => m.outerHTML);
  const plain = document.createElement('div');
  Object.assign(plain.style, {position: 'fixed', left: box.left + 'px', top: box.top + 'px', width: box.width + 'px',
                              height: box.height + 'px', overflowY: 'auto', zIndex: 50, background: 'var(--bg, #111)'});
  plain.innerHTML = Array.from({length: count}, (_, i) => rows[i % rows.length]).join('');
  document.body.append(plain);
  plain.scrollTop = plain.scrollHeight;
  const walk = window.__plain = {done: false, frames: []};
  let last = performance.now();
  const frame = (now) => {
    walk.frames.push(now - last);
    last = now;
    if (walk.frames.length >= 300) { walk.done = true; plain.remove(); return; }
    plain.scrollTop -= step;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  return true;
})(COUNT, STEP)"""


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p))] if s else 0.0


def open_channel(shell, name):
    shell.wait_for("[...document.querySelectorAll('.channel-row')].some((r) => r.textContent.includes(%s))" % json.dumps(name), bound=60)
    shell.eval("[...document.querySelectorAll('.channel-row')].find((r) => r.textContent.includes(%s))"
               "?.querySelector('.channel-button')?.click(), true" % json.dumps(name))
    try:
        shell.wait_for("document.querySelector('.channel-row.selected')?.textContent.includes(%s) &&"
                       " !!document.querySelector('[data-testid=\"message\"]')" % json.dumps(name), bound=60)
    except Exception:
        print(shell.eval("JSON.stringify({title: document.title, rows: [...document.querySelectorAll('.channel-row')].map((r) => r.className + ':' + r.textContent)})"))
        raise
    time.sleep(1.5)


def walk(shell, step, bound):
    shell.eval(WALK.replace("STEP", str(step)))
    shell.wait_for("window.__walk.done", bound=bound)
    result = shell.eval("({frames: window.__walk.frames, startNodes: window.__walk.startNodes,"
                        " maxNodes: window.__walk.maxNodes, messages: window.__walk.messages})")
    # the first interval is the wait for the first frame
    result["frames"] = result["frames"][1:]
    return result


def settled(shell, renderer):
    """The renderer's resident KiB and the page's JS heap in MB after a full
    collection and a few idle seconds."""
    shell.collect_garbage()
    time.sleep(5)
    shell.collect_garbage()
    return renderer(), shell.eval("performance.memory.usedJSHeapSize") / 1e6


def main():
    with LoggedIn(instance=GUILD_HOST, control=True) as li, Display() as d:
        g = li.make_guild("Long history")
        me = g["users"]["alice"]
        short = li.command("create_channel", "localhost", g["guild"], "short")
        t0 = time.monotonic()
        for i in range(100):
            li.command("post_message", "localhost", g["guild"], short, me, text(i))
        for i in range(opts.count):
            li.command("post_message", "localhost", g["guild"], g["channel"], me, text(i))
        posted_s = time.monotonic() - t0
        with li.shell(d) as shell:
            renderer = lambda: max(status_kib(r, "VmRSS") for r in chromium_processes(shell.proc.pid)["renderer"])
            open_channel(shell, "short")
            small = walk(shell, opts.step, 120)
            small_rss, small_heap = settled(shell, renderer)
            open_channel(shell, "general")
            long = walk(shell, opts.step, 900)
            long_rss, long_heap = settled(shell, renderer)
            shell.eval(PLAIN.replace("COUNT", str(opts.count)).replace("STEP", str(opts.step)))
            shell.wait_for("window.__plain.done", bound=600)
            plain = shell.eval("window.__plain.frames")[1:]
            shell.exit(0)

    late = lambda frames: sum(1 for f in frames if f > 1.5 * FRAME_MS)
    print("ui_message_list, real shell: %d messages (posted in %.0f s), %d px a frame" % (opts.count, posted_s, opts.step))
    for name, r in (("100 messages", small), ("%d messages" % opts.count, long)):
        f = r["frames"]
        print("  %-16s %5d frames, %5d messages drawn on the way, p50 %5.1f ms, p95 %5.1f ms, late frames %d (%.1f %%);"
              " DOM nodes at start %d, most %d" % (name, len(f), r["messages"], pct(f, 0.5), pct(f, 0.95), late(f),
                                                   100 * late(f) / max(1, len(f)), r["startNodes"], r["maxNodes"]))
    f = long["frames"]
    met = late(f) <= 0.05 * len(f) and long["messages"] >= opts.count
    print("  plain list drawn whole: %d frames, p50 %.1f ms, p95 %.1f ms, late frames %d" % (
        len(plain), pct(plain, 0.5), pct(plain, 0.95), late(plain)))
    print("  frame p95 ≤ %.1f ms (one interval): %s" % (FRAME_MS, "met" if met else "MISSED"))
    nodes_met = long["maxNodes"] <= 1.5 * max(small["maxNodes"], 1)
    print("  DOM nodes, most: %d against %d for 100 messages: %s" % (long["maxNodes"], small["maxNodes"],
                                                                    "met" if nodes_met else "MISSED"))
    growth = (long_rss - small_rss) / 1024
    print("  renderer resident after a collection: %.0f MB after 100 messages, %.0f MB after %d: +%.1f MB"
          " (target ≤ %d MB: %s); JS heap %.1f → %.1f MB" % (
              small_rss / 1024, long_rss / 1024, opts.count, growth, TARGET_MEMORY_MB,
              "met" if growth <= TARGET_MEMORY_MB else "MISSED", small_heap, long_heap))


if __name__ == "__main__":
    main()
