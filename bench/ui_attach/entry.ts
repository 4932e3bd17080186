// The bench page: files of random bytes read and encoded as the composer
// does, one after another, while a zero-delay timer notes how late it runs
// (the longest task) and long tasks are observed.
import { TEXT_PARTS, type PartedText } from '../../ui/src/bridge/partedText';
import { encodeFile } from '../../ui/src/features/chat/compose';

const MB = 1024 * 1024;
const blobs: Blob[] = [];
let kept: PartedText[] = [];

// The same bytes as run.mjs makes for the peer: xorshift32 from the seed.
function make(mb: number, seed: number): number {
  const parts: Uint8Array[] = [];
  let x = seed >>> 0 || 1;
  for (let left = mb * MB; left > 0; left -= MB) {
    const words = new Uint32Array(Math.min(MB, left) / 4);
    for (let i = 0; i < words.length; i++) {
      x ^= x << 13;
      x ^= x >>> 17;
      x ^= x << 5;
      words[i] = x >>> 0;
    }
    parts.push(new Uint8Array(words.buffer));
  }
  blobs.push(new Blob(parts));
  return blobs.length - 1;
}

async function encode(which: number[]): Promise<{ ms: number; longestGapMs: number; longTaskMs: number; lengths: number[] }> {
  kept = [];
  let longTaskMs = 0;
  const obs = new PerformanceObserver((list) => {
    for (const e of list.getEntries()) longTaskMs = Math.max(longTaskMs, e.duration);
  });
  obs.observe({ type: 'longtask', buffered: false });
  let running = true;
  let longestGapMs = 0;
  let last = performance.now();
  const tick = () => {
    const now = performance.now();
    longestGapMs = Math.max(longestGapMs, now - last);
    last = now;
    if (running) setTimeout(tick, 0);
  };
  setTimeout(tick, 0);
  const t0 = performance.now();
  for (const i of which) kept.push(await encodeFile(blobs[i]!));
  const ms = performance.now() - t0;
  running = false;
  await new Promise((r) => setTimeout(r, 20));
  obs.disconnect();
  return { ms, longestGapMs, longTaskMs, lengths: kept.map((s) => s.length) };
}

// A sample of the text at `at`, to check it against the peer's.
function sample(file: number, at: number, n: number): string {
  let out = '';
  let start = 0;
  for (const p of kept[file]![TEXT_PARTS]) {
    if (start + p.length > at && start < at + n) out += p.slice(Math.max(0, at - start), at + n - start);
    start += p.length;
  }
  return out;
}
const release = () => {
  kept = [];
  blobs.length = 0;
};

Object.assign(window, { bench: { make, encode, sample, release } });
document.body.dataset.ready = '1';
