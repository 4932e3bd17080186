// A long call: the pages in a voice channel with nine bots speaking in turn
// (one unmuted at a time, 5 s each) and the Strong noise mode on, beside the
// bare page (the same client alone) in the same room, each in its own
// chromium: node bench/voice_call/run.mjs [minutes, default 60]
// Every 30 s: long tasks on the page's loop, the JS heap in use and the
// page renderer's PSS (from /proc). Targets: no loop task over 50 ms, the heap
// flat within 5 MB after 5 minutes (after the first minute in runs shorter
// than 10), PSS at most the bare page's + 40 MB.
import { readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const { CHROMIUM, launchArgs, startAll } = await import(path.join(root, 'ui/e2e/harness.mjs'));
const { G1, ME, V1, inCallPlan, openInGuild } = await import(path.join(root, 'bench/voice_page.mjs'));
const { channel, fullGuild, member } = await import(path.join(root, 'ui/e2e/fixtures/guild.mjs'));
const { startRoom } = await import(path.join(root, 'tests/media_room/start.mjs'));
const { speechFixture } = await import(path.join(root, 'tests/media_room/speech.mjs'));
const { chromium } = await import(path.join(root, 'ui/node_modules/playwright-core/index.mjs'));

const minutes = Number(process.argv[2] ?? 60);
const SAMPLE_MS = 30_000;
const TURN_MS = 5_000;
const BOTS = 9;
const settleMin = minutes >= 10 ? 5 : 1;
const botId = (i) => `01HUSER0000000000000000B${String(i).padStart(2, '0')}`;

// VOICE_CALL_FALLBACK_MIN=m: at minute m the overload detector is told the
// engine cannot keep up (its own statistics, as an overloaded machine sends
// them), so the call after a fallback is measured whatever the load.
let fallbackMin = process.env.VOICE_CALL_FALLBACK_MIN ? Number(process.env.VOICE_CALL_FALLBACK_MIN) : Infinity;
const FORCE_OVERLOAD = () => {
  const port = window.__engine?.port;
  for (let i = 0; port && i < 2; i++) port.dispatchEvent(new MessageEvent('message', { data: { t: 'stats', busyMs: 1900, audioMs: 2000, wallMs: 2000 } }));
  return Boolean(port);
};

const LONG_TASKS = () => {
  const Node = window.AudioWorkletNode;
  if (Node)
    window.AudioWorkletNode = class extends Node {
      constructor(ctx, name, o) {
        super(ctx, name, o);
        if (name === 'brindle-rnnoise') window.__engine = this;
      }
    };
  window.__long = [];
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__long.push(e.duration);
    }).observe({ type: 'longtask', buffered: true });
  } catch {}
};

// VOICE_CALL_LOAF=1: what ran in each long frame, by script (long animation
// frames), observed only then.
const LOAF = () => {
  window.__loaf = [];
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries())
        window.__loaf.push({
          duration: e.duration,
          blocking: e.blockingDuration,
          render: e.renderStart ? e.startTime + e.duration - e.renderStart : 0,
          scripts: e.scripts.map((x) => ({ d: x.duration, invoker: x.invoker, fn: x.sourceFunctionName, url: x.sourceURL.replace(/^.*\//, ''), pos: x.sourceCharPosition, forced: x.forcedStyleAndLayoutDuration })),
        });
    }).observe({ type: 'long-animation-frame', buffered: true });
  } catch {}
};

const guild = () =>
  fullGuild({
    id: G1,
    name: 'Night Owls',
    owner_id: botId(1),
    channels: [channel(V1, G1, 'voice', 'Lounge', 0)],
    members: [member(ME, G1, 'Me', 'guilds.test'), ...Array.from({ length: BOTS }, (_, i) => member(botId(i + 1), G1, `Bot ${i + 1}`, 'guilds.test'))],
    voice_states: Array.from({ length: BOTS }, (_, i) => ({ guild_id: G1, channel_id: V1, user_id: botId(i + 1), self_mute: false, self_deaf: false, server_mute: false, mic_error: false, rtt_ms: 12 })),
  });

const mediaArgs = (audio) => ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${audio}`, '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'];

// The page's renderer: of the browser's renderers (a spare one waits for
// the next navigation, others come and go) the one that has run the most.
// Its PSS, and the anonymous part of it (what the page itself holds, not
// its share of the libraries the machine's other chromiums map too).
async function renderer(browser) {
  const cdp = await browser.newBrowserCDPSession();
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  await cdp.detach();
  const page = processInfo.filter((x) => x.type === 'renderer').sort((a, b) => b.cpuTime - a.cpuTime)[0];
  try {
    const t = readFileSync(`/proc/${page.id}/smaps_rollup`, 'utf8');
    const kb = (k) => Number(new RegExp(`^${k}:\\s+(\\d+) kB`, 'm').exec(t)?.[1] ?? NaN) * 1024;
    return { pss: kb('Pss'), anon: kb('Pss_Anon') };
  } catch {
    return { pss: NaN, anon: NaN };
  }
}

async function sample(side, memory) {
  const heap = await side.cdp.send('Runtime.getHeapUsage');
  const long = await side.page.evaluate(() => window.__long.splice(0));
  const loaf = await side.page.evaluate(() => window.__loaf?.splice(0) ?? []);
  return { heap: heap.usedSize, ...memory, long, loaf };
}

const audio = speechFixture();
const room = await startRoom({ env: { MEDIA_ROOM_FAKE_AUDIO: audio } });
const env = await startAll({ connect: [room.url, `http://127.0.0.1:${room.port}`], args: mediaArgs(audio) });
const bareBrowser = await chromium.launch({ executablePath: CHROMIUM, args: [...launchArgs(), ...mediaArgs(audio)], headless: true });
const mb = (x) => (x / 2 ** 20).toFixed(1);
try {
  for (let i = 1; i <= BOTS; i++) {
    const b = await room.call('bots/add', { identity: botId(i), room: V1 });
    if (b.state !== 'ready') throw new Error(`bot ${i}: ${JSON.stringify(b)}`);
    if (i > 1) await room.call('bots/mic', { identity: botId(i), on: false });
  }

  // the pages, Strong on
  const plan = inCallPlan({
    url: room.url,
    token: await room.token(ME, V1, {}),
    storage: { 'vellum.prefs.v1': JSON.stringify({ noiseMode: 'rnnoise' }) },
  });
  const init = process.env.VOICE_CALL_LOAF ? `(${LONG_TASKS})(); (${LOAF})();` : LONG_TASKS;
  const { page, context } = await openInGuild(env, plan, init, guild());
  await page.click('[data-voice-channel] [aria-label^="Join Lounge"], [aria-label^="Join Lounge"]');
  await page.waitForFunction(() => document.querySelector('[data-testid="voice-panel"]')?.dataset.phase === 'connected', null, { timeout: 30_000 });
  const ours = { browser: env.browser, page, cdp: await context.newCDPSession(page) };

  // the bare page
  const bctx = await bareBrowser.newContext();
  await bctx.addInitScript(init);
  const bpage = await bctx.newPage();
  const q = new URLSearchParams({ url: room.url, token: await room.token('bare', V1), publish: '1', subscribe: '1' });
  await bpage.goto(`http://127.0.0.1:${room.port}/bot/?${q}`);
  await bpage.waitForFunction(() => window.bot?.state === 'ready', null, { timeout: 30_000 });
  const bare = { browser: bareBrowser, page: bpage, cdp: await bctx.newCDPSession(bpage) };

  // the call is measured from here: the page's start-up and join are not in it
  const startup = await page.evaluate(() => window.__long.splice(0));
  await bpage.evaluate(() => window.__long.splice(0));
  console.log(`start-up and join (not counted): ${startup.length} long tasks (max ${Math.max(0, ...startup).toFixed(0)} ms)`);
  const start = Date.now();
  const end = start + minutes * 60_000;
  let turn = 1;
  let nextTurn = start + TURN_MS;
  let nextSample = start + SAMPLE_MS;
  const rows = [];
  while (Date.now() < end) {
    const wait = Math.max(0, Math.min(nextTurn, nextSample, end, start + fallbackMin * 60_000) - Date.now());
    await new Promise((r) => setTimeout(r, wait));
    const t = Date.now();
    if (t >= nextTurn) {
      const next = (turn % BOTS) + 1;
      await room.call('bots/mic', { identity: botId(turn), on: false });
      await room.call('bots/mic', { identity: botId(next), on: true });
      turn = next;
      nextTurn += TURN_MS;
    }
    if (t - start >= fallbackMin * 60_000) {
      console.log(`${((t - start) / 60_000).toFixed(1)} min  fallback forced: ${(await page.evaluate(FORCE_OVERLOAD)) ? 'the engine told of an overload' : 'no engine'}`);
      fallbackMin = Infinity;
    }
    if (t >= nextSample) {
      // both renderers read back to back, before anything else is asked of them
      const [ma, mbare] = [await renderer(ours.browser), await renderer(bare.browser)];
      const a = await sample(ours, ma);
      const b = await sample(bare, mbare);
      const row = { min: (t - start) / 60_000, a, b };
      rows.push(row);
      const load = readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
      const mode = await page.evaluate(() => JSON.parse(localStorage.getItem('vellum.prefs.v1') ?? '{}').noiseMode);
      console.log(`${row.min.toFixed(1)} min  load ${load}  pages (${mode}): heap ${mb(a.heap)} MB, PSS ${mb(a.pss)} MB (anon ${mb(a.anon)}), long tasks ${a.long.length} (max ${Math.max(0, ...a.long).toFixed(0)} ms)  |  bare: heap ${mb(b.heap)} MB, PSS ${mb(b.pss)} MB (anon ${mb(b.anon)}), long tasks ${b.long.length} (max ${Math.max(0, ...b.long).toFixed(0)} ms)`);
      nextSample += SAMPLE_MS;
    }
  }
  const phase = await page.evaluate(() => document.querySelector('[data-testid="voice-panel"]')?.dataset.phase);
  const strong = await page.evaluate(() => JSON.parse(localStorage.getItem('vellum.prefs.v1') ?? '{}').noiseMode);
  const longA = rows.flatMap((r) => r.a.long);
  const longB = rows.flatMap((r) => r.b.long);
  // the scripts in frames over 50 ms, by where they ran
  if (process.env.VOICE_CALL_LOAF) {
    for (const side of ['a', 'b']) {
      const frames = rows.flatMap((r) => r[side].loaf).filter((f) => f.duration > 50);
      const by = new Map();
      let scripted = 0;
      for (const f of frames) {
        const top = f.scripts.sort((x, y) => y.d - x.d)[0];
        scripted += f.scripts.reduce((n, x) => n + x.d, 0);
        const key = top ? `${top.invoker} ${top.fn || '?'} ${top.url}:${top.pos}` : '(no script)';
        const e = by.get(key) ?? { n: 0, d: 0, max: 0, script: 0 };
        e.n += 1;
        e.d += f.duration;
        e.max = Math.max(e.max, f.duration);
        e.script += top ? top.d : 0;
        by.set(key, e);
      }
      const tot = frames.reduce((n, f) => n + f.duration, 0);
      console.log(`${side === 'a' ? 'pages' : 'bare'}: ${frames.length} frames over 50 ms, ${tot.toFixed(0)} ms in all, ${scripted.toFixed(0)} ms of it in scripts, ${frames.reduce((n, f) => n + f.render, 0).toFixed(0)} ms rendering`);
      for (const [k, e] of [...by].sort((x, y) => y[1].d - x[1].d).slice(0, 12)) console.log(`  ${e.n} × max ${e.max.toFixed(0)} ms (longest script in them ${e.script.toFixed(0)} ms of ${e.d.toFixed(0)} ms): ${k}`);
    }
  }
  const settled = rows.filter((r) => r.min >= settleMin);
  const heapSpread = settled.length ? Math.max(...settled.map((r) => r.a.heap)) - Math.min(...settled.map((r) => r.a.heap)) : NaN;
  const med = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];
  const pssA = med(rows.map((r) => r.a.pss));
  const pssB = med(rows.map((r) => r.b.pss));
  // every sample holds the target, not just the middle one
  const worst = Math.max(...rows.map((r) => r.a.pss - r.b.pss));
  // the overload detector hands a machine that cannot keep up Standard
  const held = strong === 'rnnoise' ? 'held' : 'NOT held (fell back: these are not the figures of a Strong call)';
  console.log(`\n${minutes} min, ${rows.length} samples; still ${phase}, noise mode ${strong}, Strong ${held}`);
  console.log(`long tasks: pages ${longA.length} (max ${Math.max(0, ...longA).toFixed(0)} ms), bare ${longB.length} (max ${Math.max(0, ...longB).toFixed(0)} ms)  (target: none over 50 ms) ${longA.every((d) => d <= 50) ? 'met' : 'MISSED'}`);
  console.log(`heap after ${settleMin} min: spread ${mb(heapSpread)} MB  (target <= 5 MB) ${heapSpread <= 5 * 2 ** 20 ? 'met' : 'MISSED'}`);
  console.log(`page renderer PSS median: pages ${mb(pssA)} MB, bare ${mb(pssB)} MB; largest difference ${mb(worst)} MB  (target <= 40 MB) ${worst <= 40 * 2 ** 20 ? 'met' : 'MISSED'}`);
} finally {
  await bareBrowser.close().catch(() => {});
  await env.close();
  await room.close();
  rmSync(path.dirname(audio), { recursive: true, force: true });
}
