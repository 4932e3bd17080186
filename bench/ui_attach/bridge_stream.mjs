#!/usr/bin/env node
// The bridge's stream of a large call in headless chromium: the page-side
// bridge script of the shell (read from src/app/shell/bridge.hpp) sends a
// text kept in parts through a DevTools binding, this script answering each
// piece as the shell does, while keys are pressed in a text field. For each
// piece size: the time to send, the key events painted later than 50 ms
// (Event Timing) and the long tasks. The shell's own size comes first.
//
//   node bench/ui_attach/bridge_stream.mjs [--mb 40] [--units 32768,262144]
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const { chromium } = await import(path.join(root, 'ui/node_modules/playwright-core/index.mjs'));
const { launchArgs, CHROMIUM } = await import(path.join(root, 'ui/e2e/harness.mjs'));

const arg = (name, dflt) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1] : dflt);
const hpp = readFileSync(path.join(root, 'src/app/shell/bridge.hpp'), 'utf8');
const open = 'kBridgeScript = R"JS(';
const script = hpp.slice(hpp.indexOf(open) + open.length, hpp.indexOf(')JS"', hpp.indexOf(open)));
const ipc = readFileSync(path.join(root, 'src/app/shell/ipc.hpp'), 'utf8');
const shellUnits = 1 << Number(/kIpcPieceUnits = std::size_t\{1\} << (\d+);/.exec(ipc)[1]);
const MB = Number(arg('--mb', 40));
const sizes = arg('--units', `${shellUnits},262144`).split(',').map(Number);
const TARGET_KEY_MS = 50;

async function trial(units) {
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: launchArgs(), headless: true });
  const page = await browser.newPage();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Runtime.enable');
  await cdp.send('Runtime.addBinding', { name: 'brindleIpc' });
  let pieces = 0;
  // as the shell answers: each piece taken, then the call
  cdp.on('Runtime.bindingCalled', ({ payload, executionContextId }) => {
    let expression;
    if (payload.startsWith('~c')) expression = '__brindlePieceTaken()';
    else expression = `__brindleAnswer(${payload.startsWith('~e') ? 1 : JSON.parse(payload).id}, '{"ok":null}')`;
    if (payload.startsWith('~')) pieces++;
    cdp.send('Runtime.evaluate', { expression, contextId: executionContextId }).catch(() => {});
  });
  await page.addInitScript(script.replace('__PIECE_UNITS__', String(units)));
  await page.goto('data:text/html,<textarea id="t"></textarea>');
  await page.focus('#t');
  await page.evaluate((mb) => {
    const PARTS = Symbol.for('brindle.textParts');
    const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
    let one = '';
    for (let i = 0; i < 1 << 20; i++) one += alphabet[(i * 7919) & 63];
    // base64 of `mb` MiB, in parts of 1 Mi characters
    const parts = Array.from({ length: Math.ceil((mb * 4) / 3) }, (_, i) => (one + i).slice(0, 1 << 20));
    const text = { [PARTS]: parts, length: parts.length << 20, toJSON: () => parts.join('') };
    window.__seen = { keys: [], tasks: [] };
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) if (e.name.startsWith('key')) window.__seen.keys.push(e.duration);
    }).observe({ type: 'event', durationThreshold: 16 });
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) window.__seen.tasks.push(e.duration);
    }).observe({ type: 'longtask' });
    const t0 = performance.now();
    window.__sent = null;
    __brindle.invoke('core_call', { op: 'message.send', files: [{ name: 'a', bytes_b64: text }] }).then(() => (window.__sent = performance.now() - t0));
  }, MB);
  let pressed = 0;
  while ((await page.evaluate(() => window.__sent)) === null) {
    await page.keyboard.press('x');
    pressed++;
    await new Promise((r) => setTimeout(r, 100));
  }
  await new Promise((r) => setTimeout(r, 300));
  const r = await page.evaluate(() => ({ ms: window.__sent, ...window.__seen }));
  await browser.close();
  const late = r.keys.filter((d) => d > TARGET_KEY_MS).length;
  const worst = Math.max(0, ...r.keys);
  console.log(
    `  ${String(units).padStart(7)} units: ${(r.ms / 1000).toFixed(1)} s, ${pieces} pieces; ${pressed} keys, ${late} key events painted later than ${TARGET_KEY_MS} ms, the slowest ${worst ? `${worst} ms` : 'under 16 ms'}; long tasks ${r.tasks.length}, the longest ${Math.round(Math.max(0, ...r.tasks))} ms`,
  );
}

console.log(`bridge stream: ${MB} MiB as base64 in one call, keys pressed every 100 ms (the shell's pieces: ${shellUnits} units)`);
for (const u of sizes) await trial(u);
