#!/usr/bin/env node
// Unread state in headless chromium: 10,000 message.create events (1 %
// mentioning this user) through the guild store's reducer alone, then through
// the reducer, the tracker, its view and 50 channel badges; and the start-up
// of 300 channels with news whose counts the host answers after 30 ms.
//
//   node bench/ui_unread/run.mjs
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openBenchPage } from '../ui_page.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const EVENTS = 10_000;
const CHANNELS = 50;
const START_CHANNELS = 300;
const ANSWER_MS = 30;
const TARGET_ADDED = 0.3;
const TARGET_SETTLE_MS = 3000;
const TARGET_IN_FLIGHT = 4;

// gc() for the page: each run starts after a collection, so one run's
// garbage is not collected inside another's loop; an isolated page's clock
// reads microseconds (a run is a few milliseconds)
const { page, close } = await openBenchPage(here, { args: ['--js-flags=--expose-gc'], isolated: true });
// Runs of the two sides come in pairs whose order alternates, each on fresh
// state made beforehand. A run is a few milliseconds, so on a shared machine
// a preemption or a stray pause can double one; there are enough pairs that
// the figures below rest on the runs nothing disturbed: the median of the
// pairs' ratios, and each side's lower quartile (the verdict: noise only
// ever adds time, and a quartile, unlike the best run, is no lucky outlier).
const PAIRS = 200;
const run = (mode) => page.evaluate(({ n, c, mode }) => window.bench.eventSample(n, c, mode, 1), { n: EVENTS, c: CHANNELS, mode });
// warm both sides (the first runs also compile the loops)
for (let i = 0; i < 10; i++) {
  await run('alone');
  await run('tracker');
}
const alones = [];
const trackers = [];
const ratios = [];
const draws = [];
let drawn = null;
for (let i = 0; i < PAIRS; i++) {
  let a;
  let t;
  if (i % 2 === 0) {
    a = (await run('alone')).ms;
    t = (await run('tracker')).ms;
  } else {
    t = (await run('tracker')).ms;
    a = (await run('alone')).ms;
  }
  alones.push(a);
  trackers.push(t);
  ratios.push(t / a);
  if (i % 4 === 0) {
    const r = await run('badges');
    draws.push(r.ms);
    if (!drawn || r.ms < drawn.ms) drawn = r;
  }
}
const start = await page.evaluate(({ c, d }) => window.bench.startup(c, d), { c: START_CHANNELS, d: ANSWER_MS });
await close();

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const quantile = (xs, q) => sorted(xs)[Math.min(xs.length - 1, Math.floor(xs.length * q))];
const median = (xs) => quantile(xs, 0.5);
const low = (xs) => quantile(xs, 0.25);
const added = low(trackers) / low(alones) - 1;
const pct = (x) => `${(x * 100).toFixed(1)} %`;
const ms = (x) => `${x.toFixed(2)} ms`;
const verdict = (ok) => (ok ? 'met' : 'MISSED');
console.log(`ui_unread: ${EVENTS} message.create over ${CHANNELS} channels, 1 % mentioning this user; ${PAIRS} pairs of runs (lower quartile, median, best)`);
console.log(`  guild store reducer alone          ${ms(low(alones))}  ${ms(median(alones))}  ${ms(Math.min(...alones))}`);
console.log(`  reducer + tracker + view           ${ms(low(trackers))}  ${ms(median(trackers))}  ${ms(Math.min(...trackers))}`);
console.log(`  reducer + tracker + view + badges  ${ms(low(draws))}  ${ms(median(draws))}  ${ms(drawn.ms)}  (${draws.length} runs; mentions counted ${drawn.total}; each view change drawn at once)`);
console.log(`  the tracker and its view add ${pct(added)} by the lower quartiles (target ≤ ${TARGET_ADDED * 100} %: ${verdict(added <= TARGET_ADDED)}); median of the pairs' ratios ${pct(median(ratios) - 1)} (their quartiles ${pct(quantile(ratios, 0.25) - 1)} … ${pct(quantile(ratios, 0.75) - 1)}); best against best ${pct(Math.min(...trackers) / Math.min(...alones) - 1)}; with the badges drawn ${pct(low(draws) / low(alones) - 1)}`);
console.log(`  badge renders ${drawn.renders} for ${drawn.changes} changed view records (${verdict(drawn.renders <= drawn.changes)})`);
console.log(`start-up: ${START_CHANNELS} channels with news, answers after ${ANSWER_MS} ms`);
console.log(`  settled in ${start.ms.toFixed(0)} ms (target ≤ ${TARGET_SETTLE_MS} ms: ${verdict(start.ms <= TARGET_SETTLE_MS)}); ${start.requests} requests, at most ${start.maxInFlight} in flight (target ≤ ${TARGET_IN_FLIGHT}: ${verdict(start.maxInFlight <= TARGET_IN_FLIGHT)}); mentions ${start.total}`);
