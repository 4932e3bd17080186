// The settings window in headless chromium over the built pages: opening it
// to the first painted frame of its entry, and switching entries, beside the
// same entry's panel mounted in a bare dialog (the yardstick).
//
//   node bench/ui_settings/run.mjs [rounds]      (after npm run build in ui/)
//
// Each round runs in the page: the time from the action to the second
// animation frame after the panel is in the document (the first frame that
// shows it). The medians and p90s are printed with the ratios to the
// yardstick; the targets are ≤ 1.2× the bare dialog and ≤ 50 ms.
import { openPage, okStatus, shellPlan, startAll } from '../../ui/e2e/harness.mjs';

const ROUNDS = Number(process.argv[2] ?? 40);
const ENTRIES = ['appearance', 'accessibility', 'notifications', 'updates', 'about'];
const session = { handle: 'bench@home.example', account_id: 'A1', origin: 'https://home.example', profile: null };
const status = okStatus({ profile: { state: 'logged_in' }, session });

function inPage() {
  const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));
  const present = (sel) =>
    new Promise((resolve) => {
      if (document.querySelector(sel)) return resolve();
      const mo = new MutationObserver(() => {
        if (document.querySelector(sel)) {
          mo.disconnect();
          resolve();
        }
      });
      mo.observe(document.body, { childList: true, subtree: true });
    });
  const gone = (sel) => present(`body:not(:has(${sel}))`);
  window.__bench = {
    async open(entry) {
      const t0 = performance.now();
      window.__brindleHooks.openSettings(entry);
      await present(`[data-testid="settings-panel-${entry}"]`);
      await painted();
      const t = performance.now() - t0;
      window.__brindleHooks.closeSettings();
      await gone('[data-testid="settings-window"]');
      await painted();
      return t;
    },
    async switchTo(from, to) {
      window.__brindleHooks.openSettings(from);
      await present(`[data-testid="settings-panel-${from}"]`);
      await painted();
      const t0 = performance.now();
      document.querySelector(`.settings-entry[data-entry="${to}"]`).click();
      await present(`[data-testid="settings-panel-${to}"]`);
      await painted();
      const t = performance.now() - t0;
      window.__brindleHooks.closeSettings();
      await gone('[data-testid="settings-window"]');
      await painted();
      return t;
    },
    async bare(entry) {
      const t0 = performance.now();
      await window.__brindleHooks.openBareEntry(entry);
      await present(`[data-testid="bare-panel-${entry}"]`);
      await painted();
      const t = performance.now() - t0;
      window.__brindleHooks.closeBareEntry();
      await gone('[data-testid="bare-dialog"]');
      await painted();
      return t;
    },
  };
}

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

const env = await startAll();
const plan = shellPlan({ ops: { 'app.status': { value: status }, 'guild.list': { value: [] }, 'profile.get': { value: { handle: 'bench@home.example', display_name: null, description_md: null, avatar_sha256: null, pv: 1 } }, 'update.status': { value: {} } }, commands: { trusted_sites_list: { value: ['a.example'] } } });
const { page, context } = await openPage(env, plan);
await page.waitForSelector('[data-testid="user-bar"]');
await page.evaluate(inPage);
const runs = { open: [], switch: [], bare: [] };
// the first rounds warm the code paths; they are not counted
for (let round = -3; round < ROUNDS; round++) {
  const entry = ENTRIES[(round + ENTRIES.length * 10) % ENTRIES.length];
  const next = ENTRIES[(round + 1 + ENTRIES.length * 10) % ENTRIES.length];
  const o = await page.evaluate((e) => window.__bench.open(e), entry);
  const b = await page.evaluate((e) => window.__bench.bare(e), next);
  const s = await page.evaluate(([a, c]) => window.__bench.switchTo(a, c), [entry, next]);
  if (round >= 0) {
    runs.open.push(o);
    runs.bare.push(b);
    runs.switch.push(s);
  }
}
await context.close();
await env.close();

const med = (k) => quantile(runs[k], 0.5);
const p90 = (k) => quantile(runs[k], 0.9);
const fmt = (v) => v.toFixed(1).padStart(6);
console.log(`ui_settings: ${ROUNDS} rounds over ${ENTRIES.join(', ')}`);
for (const k of ['bare', 'open', 'switch']) console.log(`  ${k.padEnd(7)} median ${fmt(med(k))} ms  p90 ${fmt(p90(k))} ms`);
const ro = med('open') / med('bare');
const rs = med('switch') / med('bare');
console.log(`  open / bare   ${ro.toFixed(2)}x (target <= 1.2x, <= 50 ms): ${ro <= 1.2 && med('open') <= 50 ? 'met' : 'MISSED'}`);
console.log(`  switch / bare ${rs.toFixed(2)}x (target <= 1.2x, <= 50 ms): ${rs <= 1.2 && med('switch') <= 50 ? 'met' : 'MISSED'}`);
