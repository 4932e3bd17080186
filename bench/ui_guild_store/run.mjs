#!/usr/bin/env node
// The guild store in headless chromium: the rail, the channel list and the
// members list over 50 guilds, and bursts of 1,000 core events (messages,
// typing, member, voice and channel changes) over those guilds, each burst
// in one task; the time until it is drawn, and which channel rows drew again.
//
//   node bench/ui_guild_store/run.mjs
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openBenchPage } from '../ui_page.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const GUILDS = 50;
const BURSTS = 30;
const TARGET_MS = 50;

const { page, close } = await openBenchPage(here);
const rows = await page.evaluate((g) => window.bench.mount(g), GUILDS);
const runs = [];
const alone = [];
for (let i = 0; i < BURSTS; i++) {
  runs.push(await page.evaluate(({ i, g }) => window.bench.run(i, g), { i, g: GUILDS }));
  alone.push(await page.evaluate(({ i, g }) => window.bench.reducerAlone(i, g), { i, g: GUILDS }));
}
await close();

const pct = (list, p) => {
  const s = [...list].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
// the first bursts warm the page up
const warm = runs.slice(3);
const times = warm.map((r) => r.ms);
const worst = Math.max(...times);
const untouched = warm.reduce((n, r) => n + r.untouchedRendered, 0);
const verdict = (ok) => (ok ? 'met' : 'MISSED');
console.log(`ui_guild_store: ${GUILDS} guilds, ${rows} channel rows shown; ${warm.length} bursts of 1000 events (after 3 to warm up)`);
console.log(`  per burst, drawn: p50 ${pct(times, 50).toFixed(1)} ms  p95 ${pct(times, 95).toFixed(1)} ms  max ${worst.toFixed(1)} ms (target ≤ ${TARGET_MS} ms: ${verdict(worst <= TARGET_MS)})`);
console.log(`  the reducer alone on the same events: p50 ${pct(alone.slice(3), 50).toFixed(1)} ms`);
console.log(`  channel rows drawn again: ${warm.reduce((n, r) => n + r.rows, 0)} over ${warm.reduce((n, r) => n + r.touched, 0)} rows the bursts changed; rows drawn that no event changed: ${untouched} (${verdict(untouched === 0)})`);
