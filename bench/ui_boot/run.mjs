#!/usr/bin/env node
// The pages' first load and start-up, in headless chromium, beside a bare
// page in the same browser: what the first screen downloads (raw and as the
// shell packs it), the time from navigation start to the app-ready marker,
// and the renderer's proportional memory after boot.
//
//   node bench/ui_boot/run.mjs [--runs N]      (after the pages are built)
import { readFileSync, existsSync, readdirSync } from 'node:fs';
import { brotliCompressSync, constants } from 'node:zlib';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.resolve(here, '../../ui');
const { chromium } = await import(path.join(ui, 'node_modules/playwright-core/index.mjs'));
const { startServer, distDir } = await import(path.join(ui, 'e2e/server.mjs'));
const { fakeBridge } = await import(path.join(ui, 'e2e/fakeBridge.mjs'));
const { shellPlan, launchArgs, CHROMIUM } = await import(path.join(ui, 'e2e/harness.mjs'));

const runs = Number(process.argv[process.argv.indexOf('--runs') + 1]) || 15;
const TARGET_PACKED = 700 * 1024;
const TARGET_READY_MS = 300;
const TARGET_PSS_EXTRA = 40 * 1024 * 1024;

// Packed sizes: the packer's manifest when the program was built, else the
// same Brotli quality computed here.
function packedSizes() {
  const m = process.env.BRINDLE_DIST_MANIFEST ?? path.resolve(here, '../../build/src/app/assets/dist-manifest.json');
  if (existsSync(m)) {
    const files = JSON.parse(readFileSync(m, 'utf8')).files ?? [];
    return { source: 'pack_assets manifest', get: (key) => files.find((f) => f.key === key)?.stored };
  }
  return {
    source: 'brotli q11 computed here',
    get: (key) => brotliCompressSync(readFileSync(path.join(distDir, key)), { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length,
  };
}

function pss(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) * 1024 : null;
  } catch {
    return null;
  }
}

function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return 0;
  }
}

// Renderer processes of the browser this script started (other browsers on
// the machine are not counted).
function renderers() {
  const mine = (pid) => {
    for (let p = pid, n = 0; p > 1 && n < 64; p = parentOf(p), n++) if (p === process.pid) return true;
    return false;
  };
  return readdirSync('/proc')
    .filter((d) => /^\d+$/.test(d))
    .map(Number)
    .filter((pid) => {
      try {
        const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
        return cmd.includes('--type=renderer') && !cmd.includes('--extension-process') && mine(pid);
      } catch {
        return false;
      }
    });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
const mb = (n) => `${(n / 1024 / 1024).toFixed(1)} MB`;

const server = await startServer();
const browser = await chromium.launch({ executablePath: CHROMIUM, args: launchArgs(), headless: true });

async function bootOnce(plan = shellPlan()) {
  const context = await browser.newContext({ locale: 'en-GB', viewport: { width: 1280, height: 800 } });
  await context.addInitScript(() => {
    new MutationObserver((_, obs) => {
      if (document.querySelector('[data-testid="app-ready"][data-boot="ready"]')) {
        window.__readyAt = performance.now();
        obs.disconnect();
      }
    }).observe(document, { subtree: true, childList: true, attributes: true });
  });
  await context.addInitScript(fakeBridge, plan);
  const page = await context.newPage();
  const requested = [];
  page.on('requestfinished', (r) => requested.push(new URL(r.url()).pathname));
  await page.goto(server.url + '/');
  await page.waitForFunction(() => window.__readyAt !== undefined);
  await page.evaluate(() => document.fonts.ready);
  const t = await page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    return { ready: window.__readyAt, dcl: nav.domContentLoadedEventEnd, load: nav.loadEventEnd };
  });
  return { page, context, requested, t };
}

// The first screen's requests, with the splash held long enough to paint its text.
const first = await bootOnce(shellPlan({ ops: { 'app.status': { value: (await import(path.join(ui, 'e2e/harness.mjs'))).okStatus(), delayMs: 600 } } }));
const firstLoad = [...new Set(first.requested)].filter((p) => p !== '/' && p !== '/index.html');
const packed = packedSizes();
const bytes = { raw: 0, packed: 0 };
const rows = [];
for (const key of ['/index.html', ...firstLoad]) {
  const raw = readFileSync(path.join(distDir, key)).length;
  const p = packed.get(key) ?? raw;
  bytes.raw += raw;
  bytes.packed += p;
  rows.push(`  ${key.padEnd(56)} ${kb(raw).padStart(10)} ${kb(p).padStart(10)}`);
}
await first.context.close();

const ready = [];
const afterLoad = [];
for (let i = 0; i < runs; i++) {
  const r = await bootOnce();
  ready.push(r.t.ready);
  afterLoad.push(r.t.ready - r.t.dcl);
  await r.context.close();
}

// Memory: one booted app page against one bare page, each alone in the browser.
async function rendererPss(open) {
  const before = new Set(renderers());
  const handle = await open();
  await new Promise((r) => setTimeout(r, 1500));
  const mine = renderers().filter((p) => !before.has(p));
  const total = mine.map(pss).filter((x) => x !== null).reduce((a, b) => a + b, 0);
  await handle.context.close();
  return total;
}
const bare = await rendererPss(async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto('about:blank');
  return { context, page };
});
const app = await rendererPss(async () => {
  const r = await bootOnce();
  return r;
});

await browser.close();
await server.close();

// The same pages in the real shell (the host with the program's pages),
// when it was built: its app-ready mark and its renderer's memory.
async function realShell() {
  const { spawn } = await import('node:child_process');
  const net = await import('node:net');
  const { mkdtempSync, rmSync } = await import('node:fs');
  const os = await import('node:os');
  const harness = process.env.BRINDLE_SHELL_HARNESS ?? path.resolve(here, '../../build/src/app/brindle_shell_harness');
  if (!existsSync(harness)) return null;
  const times = [];
  let memory = null;
  for (let i = 0; i < Math.min(runs, 5); i++) {
    const data = mkdtempSync(path.join(os.tmpdir(), 'brindle-ui-boot-'));
    const sock = path.join(data, 'automation.sock');
    const child = spawn(harness, ['--data', data, `--automation=${sock}`, '--headless', '--app-pages'], { stdio: ['ignore', 'pipe', 'ignore'] });
    await new Promise((resolve, reject) => {
      child.stdout.once('data', (d) => (String(d).startsWith('ready') ? resolve() : reject(new Error(String(d)))));
      child.once('exit', (c) => reject(new Error(`shell exited ${c}`)));
    });
    const conn = net.createConnection(sock);
    await new Promise((r) => conn.once('connect', r));
    let buf = '';
    let id = 0;
    const waiting = new Map();
    conn.on('data', (d) => {
      buf += d;
      for (let nl = buf.indexOf('\n'); nl >= 0; nl = buf.indexOf('\n')) {
        const msg = JSON.parse(buf.slice(0, nl));
        buf = buf.slice(nl + 1);
        waiting.get(msg.id)?.(msg);
      }
    });
    const request = (fields) =>
      new Promise((resolve, reject) => {
        const n = ++id;
        waiting.set(n, (m) => ('err' in m ? reject(new Error(m.err)) : resolve(m.ok)));
        conn.write(JSON.stringify({ ...fields, id: n }) + '\n');
      });
    let ready = null;
    for (let tries = 0; tries < 300 && ready === null; tries++) {
      ready = await request({
        op: 'eval',
        expr: "(() => { const m = performance.getEntriesByName('app-ready')[0]; const n = performance.getEntriesByType('navigation')[0]; return m ? [m.startTime, m.startTime - n.domContentLoadedEventEnd] : null; })()",
      }).catch(() => null);
      if (ready === null) await new Promise((r) => setTimeout(r, 50));
    }
    times.push(ready);
    if (i === 0) {
      await new Promise((r) => setTimeout(r, 1500));
      const below = (root) => {
        const all = readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map(Number);
        const out = [];
        const todo = [root];
        while (todo.length) {
          const p = todo.pop();
          for (const c of all) if (parentOf(c) === p) {
            out.push(c);
            todo.push(c);
          }
        }
        return out;
      };
      memory = below(child.pid)
        .filter((p) => {
          try {
            return readFileSync(`/proc/${p}/cmdline`, 'utf8').includes('--type=renderer');
          } catch {
            return false;
          }
        })
        .map(pss)
        .filter((x) => x !== null)
        .reduce((a, b) => a + b, 0);
    }
    await request({ op: 'exit', code: 0 }).catch(() => {});
    conn.destroy();
    await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
    rmSync(data, { recursive: true, force: true });
  }
  return { times, memory };
}
const shellRun = await realShell().catch((e) => ({ error: String(e) }));

const chromiumVersion = browser.version();
console.log(`ui_boot — headless chromium ${chromiumVersion}, ${runs} boots, fake shell answering at once`);
console.log(`first load (sizes: ${packed.source})`);
console.log(`  ${'file'.padEnd(56)} ${'raw'.padStart(10)} ${'packed'.padStart(10)}`);
rows.forEach((r) => console.log(r));
console.log(`  ${'total'.padEnd(56)} ${kb(bytes.raw).padStart(10)} ${kb(bytes.packed).padStart(10)}   target ≤ 700 KB packed: ${bytes.packed <= TARGET_PACKED ? 'met' : 'NOT met'}`);
console.log(`navigation start → app-ready: median ${median(ready).toFixed(0)} ms (min ${Math.min(...ready).toFixed(0)}, max ${Math.max(...ready).toFixed(0)})`);
console.log(`DOMContentLoaded → app-ready: median ${median(afterLoad).toFixed(0)} ms   target ≤ 300 ms: ${median(afterLoad) <= TARGET_READY_MS ? 'met' : 'NOT met'}`);
if (shellRun?.times) {
  console.log(`real shell (host with the program's pages, headless): navigation start → app-ready median ${median(shellRun.times.map((t) => t[0])).toFixed(0)} ms, DOMContentLoaded → app-ready median ${median(shellRun.times.map((t) => t[1])).toFixed(0)} ms (target ≤ 300 ms: ${median(shellRun.times.map((t) => t[1])) <= TARGET_READY_MS ? 'met' : 'NOT met'}) over ${shellRun.times.length} starts; renderer PSS ${mb(shellRun.memory)} (${(shellRun.memory / bare).toFixed(2)} × the bare page, extra ${mb(shellRun.memory - bare)})`);
} else {
  console.log(`real shell: not measured (${shellRun?.error ?? 'no harness built'})`);
}
console.log(`renderer PSS after boot: app ${mb(app)}, bare page ${mb(bare)} (same browser, same run), ratio ${(app / bare).toFixed(2)}, extra ${mb(app - bare)}   target ≤ bare + 40 MB: ${app - bare <= TARGET_PSS_EXTRA ? 'met' : 'NOT met'}`);
