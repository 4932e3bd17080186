#!/usr/bin/env node
// The message list in headless chromium: 10,000 messages (mixed lengths,
// images, replies) scrolled end to end in the message view, beside the same
// rows drawn whole in a plain list; frame times, the list's DOM nodes and the
// renderer's heap against a 100-message channel.
//
//   node bench/ui_message_list/run.mjs
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openBenchPage } from '../ui_page.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SMALL = 100;
const LARGE = Number(process.env.COUNT ?? 10_000);
// pixels scrolled per frame
const STEP = Number(process.env.STEP ?? 200);
const PLAIN_FRAMES = 300;
const TARGET_P95_MS = 16.7;
// Frames are not held to the display's 60 a second: each frame's time is its
// own work, not a whole number of vsyncs.
const UNLOCKED = ['--disable-gpu-vsync', '--disable-frame-rate-limit'];
const TARGET_HEAP_MB = 30;

const { page, close } = await openBenchPage(here, { args: UNLOCKED });
const cdp = await page.context().newCDPSession(page);
await cdp.send('Performance.enable');
async function heapMb() {
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'JSHeapUsedSize').value / 2 ** 20;
}
const pct = (list, p) => {
  const s = [...list].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};

async function run(kind, n, scrollIt, limit = Infinity) {
  const nodes = await page.evaluate(({ kind, n }) => window.bench.mount(kind, n), { kind, n });
  const heap = await heapMb();
  const s = scrollIt ? await page.evaluate(({ step, limit }) => window.bench.scroll(step, limit), { step: STEP, limit }) : null;
  await page.evaluate(() => window.bench.unmount());
  return { nodes, heap, frames: s?.frames ?? [], nodesMax: s?.nodesMax ?? nodes };
}

const base = await heapMb();
const small = await run('virtual', SMALL, true);
const large = await run('virtual', LARGE, true);
const plain = await run('plain', LARGE, true, PLAIN_FRAMES);
await close();

const verdict = (ok) => (ok ? 'met' : 'MISSED');
const p95 = pct(large.frames, 95);
const growth = large.heap - small.heap;
console.log(`ui_message_list: ${LARGE} messages scrolled end to end, ${STEP} px a frame, frames not held to vsync; the plain list its first ${PLAIN_FRAMES} frames (page heap before mounting ${base.toFixed(1)} MB)`);
console.log(`                       frames   p50 ms   p95 ms   DOM nodes (max while scrolling)   heap MB`);
for (const [name, r] of [[`view, ${SMALL}`, small], [`view, ${LARGE}`, large], [`plain list, ${LARGE}`, plain]]) {
  console.log(`  ${name.padEnd(20)} ${String(r.frames.length).padStart(6)}   ${pct(r.frames, 50).toFixed(1).padStart(6)}   ${pct(r.frames, 95).toFixed(1).padStart(6)}   ${String(r.nodes).padStart(9)} (${r.nodesMax})${' '.repeat(18)}${r.heap.toFixed(1).padStart(7)}`);
}
console.log(`  p95 ${p95.toFixed(1)} ms (target ≤ ${TARGET_P95_MS}: ${verdict(p95 <= TARGET_P95_MS)}); plain list p95 ${pct(plain.frames, 95).toFixed(1)} ms, ratio ${(pct(plain.frames, 95) / p95).toFixed(2)}`);
console.log(`  DOM nodes ${large.nodesMax} for ${LARGE} against ${small.nodesMax} for ${SMALL} (independent of the length: ${verdict(large.nodesMax <= small.nodesMax * 1.5)}); plain list ${plain.nodes}`);
console.log(`  heap growth ${growth.toFixed(1)} MB over the ${SMALL}-message channel (target ≤ ${TARGET_HEAP_MB}: ${verdict(growth <= TARGET_HEAP_MB)}); plain list ${(plain.heap - small.heap).toFixed(1)} MB`);
