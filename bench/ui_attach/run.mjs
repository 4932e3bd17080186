#!/usr/bin/env node
// Attachments read and encoded in the page as the composer does (1 MiB
// slices, 24,576-byte pieces joined per slice), 100 MB and 2 × 100 MB, in
// headless chromium, beside Node's Buffer.toString('base64url') on the same
// bytes: time, the page's peak heap while encoding, the longest task.
//
//   node bench/ui_attach/run.mjs          # ROUNDS=3
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openBenchPage } from '../ui_page.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const MB = 1024 * 1024;
const SIZE_MB = 100;
const ROUNDS = Number(process.env.ROUNDS ?? 3);
const TARGET_TASK_MS = 50;

// xorshift32, as the page makes it
function bytes(mb, seed) {
  const words = new Uint32Array((mb * MB) / 4);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < words.length; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    words[i] = x >>> 0;
  }
  return Buffer.from(words.buffer);
}

const { page, close } = await openBenchPage(here);
const cdp = await page.context().newCDPSession(page);
async function heapMb() {
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  return usedSize / MB;
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function ours(files) {
  await cdp.send('HeapProfiler.collectGarbage');
  const before = await heapMb();
  let peak = before;
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      peak = Math.max(peak, await heapMb());
      await new Promise((r) => setTimeout(r, 10));
    }
  })();
  const r = await page.evaluate((which) => window.bench.encode(which), files);
  sampling = false;
  await sampler;
  return { ...r, peakMb: peak - before };
}

function peer(buffers) {
  const t0 = performance.now();
  const texts = buffers.map((b) => b.toString('base64url'));
  return { ms: performance.now() - t0, texts };
}

const seeds = [7, 11];
const files = [];
for (const s of seeds) files.push(await page.evaluate(({ mb, s }) => window.bench.make(mb, s), { mb: SIZE_MB, s }));
const buffers = seeds.map((s) => bytes(SIZE_MB, s));

const rows = [];
for (const [label, which] of [[`${SIZE_MB} MB`, [files[0]]], [`2 × ${SIZE_MB} MB`, files]]) {
  const runs = [];
  const peers = [];
  for (let i = 0; i < ROUNDS; i++) {
    const o = await ours(which);
    const p = peer(which.map((f) => buffers[f]));
    // the page's text is Node's, at its length and at spread samples
    for (const [k, f] of which.entries()) {
      const want = p.texts[k];
      if (o.lengths[k] !== want.length) throw new Error(`${label}: length ${o.lengths[k]} against ${want.length}`);
      for (const at of [0, 1_000_003, Math.floor(want.length / 2), want.length - 40]) {
        const got = await page.evaluate(({ k, at }) => window.bench.sample(k, at, 40), { k, at });
        if (got !== want.slice(at, at + 40)) throw new Error(`${label}: text differs at ${at}`);
      }
      void f;
    }
    runs.push(o);
    peers.push(p.ms);
  }
  rows.push({ label, ms: median(runs.map((r) => r.ms)), peer: median(peers), peakMb: Math.max(...runs.map((r) => r.peakMb)), gap: Math.max(...runs.map((r) => r.longestGapMs)), longTask: Math.max(...runs.map((r) => r.longTaskMs)) });
}
await close();

console.log(`ui_attach: files of random bytes encoded in the page beside Node's Buffer.toString('base64url'), median of ${ROUNDS}`);
console.log(`  files          page ms   node ms   ratio   peak heap MB   longest task ms (long-task API)`);
for (const r of rows) {
  console.log(`  ${r.label.padEnd(12)} ${r.ms.toFixed(0).padStart(8)}  ${r.peer.toFixed(0).padStart(8)}  ${(r.ms / r.peer).toFixed(2).padStart(6)}   ${r.peakMb.toFixed(0).padStart(12)}   ${r.gap.toFixed(1).padStart(8)} (${r.longTask ? r.longTask.toFixed(1) : 'none over 50'})`);
}
const worst = Math.max(...rows.map((r) => r.gap));
console.log(`  longest task ${worst.toFixed(1)} ms (target ≤ ${TARGET_TASK_MS}: ${worst <= TARGET_TASK_MS ? 'met' : 'MISSED'})`);
