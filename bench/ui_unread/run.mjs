#!/usr/bin/env node
// Unread state in headless chromium: 10,000 message.create events (1 %
// mentioning this user) through the guild store's reducer alone, then through
// the reducer, the tracker, its view and 50 channel badges; and the start-up
// of 300 channels with news whose counts the host answers after 30 ms.
//
//   node bench/ui_unread/run.mjs          # SESSIONS=5 ROUNDS=4 PAIRS=20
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
const SESSIONS = Number(process.env.SESSIONS ?? 5);
const ROUNDS = Number(process.env.ROUNDS ?? 4);
const PAIRS = Number(process.env.PAIRS ?? 20);

// gc() for the page: each run starts after a collection, so one run's
// garbage is not collected inside another's loop; an isolated page's clock
// reads microseconds (a run is a few milliseconds). Each session is a
// browser of its own: how the engine compiled the loops differs between
// sessions by more than anything within one.
const sessions = await openBenchPage(here, { args: ['--js-flags=--expose-gc'], isolated: true, sessions: true });
let page = null;
const run = (mode) => page.evaluate(({ n, c, mode }) => window.bench.eventSample(n, c, mode), { n: EVENTS, c: CHANNELS, mode });
const pair = (aloneFirst) => page.evaluate(({ n, c, aloneFirst }) => window.bench.pairSample(n, c, aloneFirst), { n: EVENTS, c: CHANNELS, aloneFirst });

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const quantile = (xs, q) => sorted(xs)[Math.min(xs.length - 1, Math.floor(xs.length * q))];
const median = (xs) => quantile(xs, 0.5);
const low = (xs) => quantile(xs, 0.25);
const sum = (xs) => xs.reduce((a, b) => a + b, 0);
// A side's time from its turns (the sides take turns every 500 events): each
// turn's lower quartile over the runs, summed. On a shared machine nearly
// every run of a few milliseconds is preempted somewhere; a preemption spoils
// one turn, and the other runs' same turn stands for it. (Noise only ever
// adds time, and a quartile, unlike the best run, is no lucky outlier.)
const estimate = (runs) => runs[0].reduce((acc, _, i) => acc + low(runs.map((r) => r[i])), 0);

// Per session: both sides warmed (the first runs also compile the loops),
// then rounds of runs in which the sides take turns, each run on fresh state
// made beforehand; each round gives a ratio, a session the median of its
// rounds', and the verdict is the median of the sessions'.
const sessionAdded = [];
const rounds = [];
const runs = [];
const draws = [];
let drawn = null;
let start = null;
for (let k = 0; k < SESSIONS; k++) {
  const session = await sessions.open();
  page = session.page;
  for (let i = 0; i < 10; i++) await pair(i % 2 === 0);
  const mine = [];
  for (let r = 0; r < ROUNDS; r++) {
    const got = [];
    for (let i = 0; i < PAIRS; i++) {
      got.push(await pair((r * PAIRS + i) % 2 === 0));
      if (i % 4 === 0) {
        const b = await run('badges');
        draws.push(b);
        if (!drawn || b.ms < drawn.ms) drawn = b;
      }
    }
    const ea = estimate(got.map((g) => g.alone));
    const et = estimate(got.map((g) => g.tracker));
    mine.push({ alone: ea, tracker: et, added: et / ea - 1 });
    runs.push(...got);
  }
  rounds.push(...mine);
  sessionAdded.push(median(mine.map((r) => r.added)));
  if (k === 0) start = await page.evaluate(({ c, d }) => window.bench.startup(c, d), { c: START_CHANNELS, d: ANSWER_MS });
  await session.close();
}
await sessions.close();

const added = median(sessionAdded);
const pct = (x) => `${(x * 100).toFixed(1)} %`;
const ms = (x) => `${x.toFixed(2)} ms`;
const verdict = (ok) => (ok ? 'met' : 'MISSED');
const alones = runs.map((g) => sum(g.alone));
const trackers = runs.map((g) => sum(g.tracker));
const drawSegments = (xs) => xs[0].segments.reduce((acc, _, i) => acc + low(xs.map((r) => r.segments[i])), 0);
console.log(`ui_unread: ${EVENTS} message.create over ${CHANNELS} channels, 1 % mentioning this user; ${SESSIONS} sessions of ${ROUNDS} rounds of ${PAIRS} runs in which the sides take turns every 500 events`);
console.log(`  per round, each turn's lower quartile summed (median of all rounds; whole runs' lower quartile, median, best)`);
console.log(`  guild store reducer alone          ${ms(median(rounds.map((r) => r.alone)))}  (${ms(low(alones))}  ${ms(median(alones))}  ${ms(Math.min(...alones))})`);
console.log(`  reducer + tracker + view           ${ms(median(rounds.map((r) => r.tracker)))}  (${ms(low(trackers))}  ${ms(median(trackers))}  ${ms(Math.min(...trackers))})`);
console.log(`  reducer + tracker + view + badges  ${ms(drawSegments(draws))}  (${ms(low(draws.map((d) => d.ms)))}  ${ms(median(draws.map((d) => d.ms)))}  ${ms(drawn.ms)}; ${draws.length} runs of their own; mentions counted ${drawn.total}; each view change drawn at once)`);
console.log(`  the tracker and its view add ${pct(added)}, the median of the sessions' (target ≤ ${TARGET_ADDED * 100} %: ${verdict(added <= TARGET_ADDED)}); sessions ${sessionAdded.map(pct).join(', ')}; rounds from ${pct(Math.min(...rounds.map((r) => r.added)))} to ${pct(Math.max(...rounds.map((r) => r.added)))}`);
console.log(`  all runs together: ${pct(estimate(runs.map((g) => g.tracker)) / estimate(runs.map((g) => g.alone)) - 1)} by turns, ${pct(median(runs.map((g) => sum(g.tracker) / sum(g.alone))) - 1)} the median run's ratio`);
console.log(`  badge renders ${drawn.renders} for ${drawn.changes} changed view records (${verdict(drawn.renders <= drawn.changes)})`);
console.log(`start-up: ${START_CHANNELS} channels with news, answers after ${ANSWER_MS} ms`);
console.log(`  settled in ${start.ms.toFixed(0)} ms (target ≤ ${TARGET_SETTLE_MS} ms: ${verdict(start.ms <= TARGET_SETTLE_MS)}); ${start.requests} requests, at most ${start.maxInFlight} in flight (target ≤ ${TARGET_IN_FLIGHT}: ${verdict(start.maxInFlight <= TARGET_IN_FLIGHT)}); mentions ${start.total}`);
