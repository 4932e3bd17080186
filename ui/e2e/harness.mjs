import { after, before, describe } from 'node:test';
import { chromium } from 'playwright-core';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, distDir } from './server.mjs';
import { fakeBridge, watchViolations } from './fakeBridge.mjs';

export const CHROMIUM = process.env.BRINDLE_CHROMIUM ?? '/usr/bin/chromium';
export const shotsDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../test-results');

export function launchArgs() {
  const args = ['--disable-background-networking', '--disable-component-update', '--no-first-run', '--no-default-browser-check', '--disable-gpu'];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  return args;
}

// Missing peers fail under CI and skip otherwise.
export function peersMissing() {
  const missing = [];
  if (!existsSync(CHROMIUM)) missing.push(CHROMIUM);
  if (!existsSync(path.join(distDir, 'index.html'))) missing.push('ui/dist (run npm run build)');
  if (missing.length && process.env.CI) throw new Error(`page tests need ${missing.join(', ')}`);
  return missing.length ? missing.join(', ') : null;
}

export async function startAll({ args = [], connect = [] } = {}) {
  const server = await startServer(undefined, { connect });
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: [...launchArgs(), ...args], headless: true });
  return { server, browser, close: async () => { await browser.close(); await server.close(); } };
}

export const okStatus = (over = {}) => ({
  version: '0.1.3',
  test_hooks: true,
  profile: { state: 'fresh' },
  session: null,
  settings: { language: 'system', mic_device_id: null, speaker_device_id: null },
  wer_answered: false,
  // As the core answers: no home member when the build names no home instance.
  ...over,
});

export const appInfoAnswer = (over = {}) => ({ version: '0.1.3', test_hooks: true, e2ee: false, relay_port: 0, webview2_version: '156', ui_language: 'en-GB', webview_muted: false, ...over });

// A plan that answers the start-up: app_info, app.status, set_zoom.
export function shellPlan({ commands = {}, ops = {}, storage, inShell } = {}) {
  return {
    inShell,
    storage,
    commands: { app_info: { value: appInfoAnswer() }, set_zoom: { value: null }, window_control: { value: { maximized: false, focused: true } }, check_instance: { value: { kind: 'unconfigured' } }, ...commands },
    ops: { 'app.status': { value: okStatus() }, 'settings.set': { value: { language: 'system' } }, ...ops },
  };
}

// `clock`: a start time for a fake clock that stands still until the test
// moves it with page.clock (a loaded machine's own time never leaks in).
export async function openPage(env, plan, { locale = 'en-GB', viewport = { width: 1280, height: 800 }, clock } = {}) {
  const context = await env.browser.newContext({ locale, viewport });
  if (clock !== undefined) {
    await context.clock.install({ time: clock });
    await context.clock.pauseAt(clock + 5000);
  }
  await context.addInitScript(watchViolations);
  await context.addInitScript(fakeBridge, plan);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(env.server.url + '/');
  return { page, context, errors };
}

export async function calls(page, filter = () => true) {
  const all = await page.evaluate(() => window.__calls);
  return all.filter(filter);
}

export const coreOps = (list, op) => list.filter((c) => c.cmd === 'core_call' && c.args.req.op === op);

export function shotPath(name) {
  mkdirSync(shotsDir, { recursive: true });
  return path.join(shotsDir, name);
}

// A suite run against the built pages in headless chromium: `env` is filled
// before the first test (browser and page server) and closed after the last.
export function describeInChromium(name, body, { args = [] } = {}) {
  describe(name, { skip: peersMissing() ?? false }, () => {
    const env = {};
    before(async () => {
      Object.assign(env, await startAll({ args }));
    });
    after(async () => {
      await env.close?.();
    });
    body(env);
  });
}
