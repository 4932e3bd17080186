// Bots: each one a browser context running the bare page (./bot.html) with
// the same client as the pages, on the fake microphone (and, when asked,
// the fake camera in three layers and a drawn screen share). One browser is
// started on the first bot and shared.
import { existsSync } from 'node:fs';

const CHROMIUM = process.env.BRINDLE_CHROMIUM ?? '/usr/bin/chromium';

export function mediaArgs(audioFile = process.env.MEDIA_ROOM_FAKE_AUDIO) {
  const args = [
    '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream',
    '--allow-loopback-in-peer-connection',
    '--disable-features=WebRtcHideLocalIpsWithMdns',
    '--autoplay-policy=no-user-gesture-required',
    '--disable-background-networking',
    '--disable-component-update',
    '--no-first-run',
    '--disable-gpu',
  ];
  if (audioFile) args.push(`--use-file-for-fake-audio-capture=${audioFile}`);
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  return args;
}

const BOT_CALLS = new Set(['camera', 'screen', 'watch', 'unwatch', 'videoStats', 'senders', 'sendStats', 'setMic', 'listen', 'levels']);

export class Bots {
  constructor(port, mint) {
    this.port = port;
    this.mint = mint;
    this.browser = null;
    this.bots = new Map();
  }

  async launch() {
    if (this.browser) return this.browser;
    if (!existsSync(CHROMIUM)) throw new Error(`bots need ${CHROMIUM}`);
    const { chromium } = await import('playwright-core');
    this.browser = await chromium.launch({ executablePath: CHROMIUM, args: mediaArgs(), headless: true });
    return this.browser;
  }

  // Joins `room` as `identity`, publishing the microphone unless `publish`
  // is false, the camera with `camera`, a share with `screen` ("WxH@fps",
  // "+audio" for its sound); answers once the bot is connected (and
  // published). `adaptive: false` turns the client's adaptive streams off.
  async add({ identity, room, name = identity, publish = true, subscribe = false, camera = false, screen = null, adaptive = true, grants = {} }) {
    await this.remove(identity);
    const browser = await this.launch();
    const context = await browser.newContext();
    const page = await context.newPage();
    const token = this.mint(identity, room, grants);
    const q = new URLSearchParams({ url: `ws://127.0.0.1:${this.port()}`, token, publish: publish ? '1' : '0', subscribe: subscribe ? '1' : '0', name, camera: camera ? '1' : '0', adaptive: adaptive ? '1' : '0' });
    if (screen) q.set('screen', screen);
    const logs = [];
    page.on('console', (m) => logs.push(m.text()));
    page.on('pageerror', (e) => logs.push(String(e)));
    // bounds that hold on a loaded machine: a bot is a whole browser page
    await page.goto(`http://127.0.0.1:${this.port()}/bot/?${q}`, { timeout: 120_000 });
    try {
      await page.waitForFunction(() => window.bot?.state === 'ready' || window.bot?.state === 'failed', null, { timeout: 40_000 });
    } catch (e) {
      logs.push(String(e));
    }
    const state = await page.evaluate(() => window.bot?.state ?? 'none').catch(() => 'none');
    this.bots.set(identity, { context, page, room, logs });
    // MEDIA_ROOM_BOT_LOGS=1: the bots' console on stderr
    if (process.env.MEDIA_ROOM_BOT_LOGS) page.on('console', (m) => process.stderr.write(`[${identity}] ${m.text().slice(0, 300)}\n`));
    if (state !== 'ready') return { identity, state, logs: logs.slice(-20) };
    return { identity, state };
  }

  async setMic(identity, on) {
    const b = this.bots.get(identity);
    if (!b) throw new Error(`no bot ${identity}`);
    await b.page.evaluate((v) => window.bot.setMic(v), on);
  }

  // One of the bare page's operations (camera, screen, watch, unwatch,
  // videoStats, senders, listen, levels), by name.
  async call(identity, method, args = []) {
    const b = this.bots.get(identity);
    if (!b) throw new Error(`no bot ${identity}`);
    if (!BOT_CALLS.has(method)) throw new Error(`no bot operation ${method}`);
    return b.page.evaluate(({ method, args }) => window.bot[method](...args), { method, args });
  }

  async remove(identity) {
    const b = this.bots.get(identity);
    if (!b) return;
    this.bots.delete(identity);
    await b.page.evaluate(() => window.bot?.leave()).catch(() => {});
    await b.context.close().catch(() => {});
  }

  async removeAll() {
    for (const id of [...this.bots.keys()]) await this.remove(id);
    await this.browser?.close().catch(() => {});
    this.browser = null;
  }

  // Each bot's state and when (page clock, ms) it first heard each identity.
  async details() {
    const out = [];
    for (const [identity, b] of this.bots) {
      const d = await b.page.evaluate(() => ({ state: window.bot?.state, heard: window.bot?.heard, received: null, connectedAt: window.bot?.connectedAt, startedAt: window.bot?.startedAt, error: window.bot?.error })).catch((e) => ({ state: 'gone', error: String(e) }));
      d.received = await b.page.evaluate(() => window.bot?.received?.()).catch(() => null);
      out.push({ identity, room: b.room, ...d });
    }
    return out;
  }

  list() {
    return [...this.bots.entries()].map(([identity, b]) => ({ identity, room: b.room }));
  }
}
