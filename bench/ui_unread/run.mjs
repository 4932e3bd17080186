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

const { page, close } = await openBenchPage(here);
// rounds alternate; each side's best round counts (the machine is shared,
// and a run of 10,000 events is a few milliseconds: one preemption or
// collection doubles it, so there are enough rounds to find a quiet one)
const ROUNDS = 25;
const alones = [];
const trackers = [];
let drawn = null;
const run = (mode) => page.evaluate(({ n, c, mode }) => window.bench.eventRun(n, c, mode), { n: EVENTS, c: CHANNELS, mode });
for (let i = 0; i < ROUNDS; i++) {
  alones.push((await run('alone')).ms);
  trackers.push((await run('tracker')).ms);
  const r = await run('badges');
  if (!drawn || r.ms < drawn.ms) drawn = r;
}
const start = await page.evaluate(({ c, d }) => window.bench.startup(c, d), { c: START_CHANNELS, d: ANSWER_MS });
await close();

const alone = Math.min(...alones);
const tracker = Math.min(...trackers);
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const added = (tracker - alone) / alone;
const verdict = (ok) => (ok ? 'met' : 'MISSED');
console.log(`ui_unread: ${EVENTS} message.create over ${CHANNELS} channels, 1 % mentioning this user`);
console.log(`  guild store reducer alone          ${alone.toFixed(1)} ms`);
console.log(`  reducer + tracker + view           ${tracker.toFixed(1)} ms`);
console.log(`  reducer + tracker + view + badges  ${drawn.ms.toFixed(1)} ms (mentions counted ${drawn.total}; each view change drawn at once)`);
console.log(`  the tracker and its view add ${(added * 100).toFixed(1)} % (target ≤ ${TARGET_ADDED * 100} %: ${verdict(added <= TARGET_ADDED)}); with the badges drawn ${(((drawn.ms - alone) / alone) * 100).toFixed(1)} %`);
console.log(`  (medians of ${ROUNDS} rounds: alone ${median(alones).toFixed(1)} ms, with the tracker ${median(trackers).toFixed(1)} ms, ${(((median(trackers) - median(alones)) / median(alones)) * 100).toFixed(1)} %)`);
console.log(`  badge renders ${drawn.renders} for ${drawn.changes} changed view records (${verdict(drawn.renders <= drawn.changes)})`);
console.log(`start-up: ${START_CHANNELS} channels with news, answers after ${ANSWER_MS} ms`);
console.log(`  settled in ${start.ms.toFixed(0)} ms (target ≤ ${TARGET_SETTLE_MS} ms: ${verdict(start.ms <= TARGET_SETTLE_MS)}); ${start.requests} requests, at most ${start.maxInFlight} in flight (target ≤ ${TARGET_IN_FLIGHT}: ${verdict(start.maxInFlight <= TARGET_IN_FLIGHT)}); mentions ${start.total}`);
