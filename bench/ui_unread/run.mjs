#!/usr/bin/env node
// Unread state in headless chromium: 10,000 message.create events (1 %
// mentioning this user) through the guild store's reducer alone, then through
// the reducer, the tracker, its view and 50 channel badges; and the start-up
// of 300 channels with news whose counts the host answers after 30 ms.
//
//   node bench/ui_unread/run.mjs          # ROUNDS=8 PAIRS=25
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
const ROUNDS = Number(process.env.ROUNDS ?? 8);
const PAIRS = Number(process.env.PAIRS ?? 25);

// gc() for the page: each run starts after a collection, so one run's
// garbage is not collected inside another's loop; an isolated page's clock
// reads microseconds (a run is a few milliseconds)
const { page, close } = await openBenchPage(here, { args: ['--js-flags=--expose-gc'], isolated: true });
const run = (mode) => page.evaluate(({ n, c, mode }) => window.bench.eventSample(n, c, mode), { n: EVENTS, c: CHANNELS, mode });

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const quantile = (xs, q) => sorted(xs)[Math.min(xs.length - 1, Math.floor(xs.length * q))];
const median = (xs) => quantile(xs, 0.5);
const low = (xs) => quantile(xs, 0.25);
// A run's time from its segments (the clock is read every 1,000 events): each
// segment's lower quartile over the runs, summed. On a shared machine nearly
// every run of a few milliseconds is preempted somewhere; a preemption spoils
// one segment, and the other runs' same segment stands for it. (Noise only
// ever adds time, and a quartile, unlike the best run, is no lucky outlier.)
const estimate = (runs) => runs[0].segments.reduce((sum, _, i) => sum + low(runs.map((r) => r.segments[i])), 0);

// warm both sides (the first runs also compile the loops)
for (let i = 0; i < 10; i++) {
  await run('alone');
  await run('tracker');
}
// Rounds of pairs whose order alternates, each run on fresh state made
// beforehand; each round gives a ratio, and the verdict is their median
// (the load of a shared machine drifts between rounds).
const rounds = [];
const alones = [];
const trackers = [];
const draws = [];
let drawn = null;
for (let r = 0; r < ROUNDS; r++) {
  const a = [];
  const t = [];
  for (let i = 0; i < PAIRS; i++) {
    if ((r * PAIRS + i) % 2 === 0) {
      a.push(await run('alone'));
      t.push(await run('tracker'));
    } else {
      t.push(await run('tracker'));
      a.push(await run('alone'));
    }
    if (i % 4 === 0) {
      const b = await run('badges');
      draws.push(b);
      if (!drawn || b.ms < drawn.ms) drawn = b;
    }
  }
  const ea = estimate(a);
  const et = estimate(t);
  rounds.push({ alone: ea, tracker: et, added: et / ea - 1 });
  alones.push(...a);
  trackers.push(...t);
}
const start = await page.evaluate(({ c, d }) => window.bench.startup(c, d), { c: START_CHANNELS, d: ANSWER_MS });
await close();

const added = median(rounds.map((r) => r.added));
const pct = (x) => `${(x * 100).toFixed(1)} %`;
const ms = (x) => `${x.toFixed(2)} ms`;
const verdict = (ok) => (ok ? 'met' : 'MISSED');
const whole = (runs) => runs.map((r) => r.ms);
console.log(`ui_unread: ${EVENTS} message.create over ${CHANNELS} channels, 1 % mentioning this user; ${ROUNDS} rounds of ${PAIRS} alternating pairs`);
console.log(`  per round, each 1,000 events' lower quartile summed (median of rounds; whole runs' lower quartile, median, best)`);
console.log(`  guild store reducer alone          ${ms(median(rounds.map((r) => r.alone)))}  (${ms(low(whole(alones)))}  ${ms(median(whole(alones)))}  ${ms(Math.min(...whole(alones)))})`);
console.log(`  reducer + tracker + view           ${ms(median(rounds.map((r) => r.tracker)))}  (${ms(low(whole(trackers)))}  ${ms(median(whole(trackers)))}  ${ms(Math.min(...whole(trackers)))})`);
console.log(`  reducer + tracker + view + badges  ${ms(estimate(draws))}  (${ms(low(whole(draws)))}  ${ms(median(whole(draws)))}  ${ms(drawn.ms)}; ${draws.length} runs; mentions counted ${drawn.total}; each view change drawn at once)`);
console.log(`  the tracker and its view add ${pct(added)}, the median of the rounds (target ≤ ${TARGET_ADDED * 100} %: ${verdict(added <= TARGET_ADDED)}); rounds ${rounds.map((r) => pct(r.added)).join(', ')}`);
console.log(`  all runs together: ${pct(estimate(trackers) / estimate(alones) - 1)} by segments, ${pct(low(whole(trackers)) / low(whole(alones)) - 1)} by whole runs' lower quartiles; with the badges drawn ${pct(estimate(draws) / estimate(alones) - 1)}`);
console.log(`  badge renders ${drawn.renders} for ${drawn.changes} changed view records (${verdict(drawn.renders <= drawn.changes)})`);
console.log(`start-up: ${START_CHANNELS} channels with news, answers after ${ANSWER_MS} ms`);
console.log(`  settled in ${start.ms.toFixed(0)} ms (target ≤ ${TARGET_SETTLE_MS} ms: ${verdict(start.ms <= TARGET_SETTLE_MS)}); ${start.requests} requests, at most ${start.maxInFlight} in flight (target ≤ ${TARGET_IN_FLIGHT}: ${verdict(start.maxInFlight <= TARGET_IN_FLIGHT)}); mentions ${start.total}`);
