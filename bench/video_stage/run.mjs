// Watching video in the pages: in a call with nine camera bots (the fake
// camera in three layers) and one bot sharing a drawn screen, watched, the
// stage shows them all; beside it the bare page (tests/media_room/bot.html:
// the same client alone) attaches the same tracks to plain video elements of
// the stage's tile sizes, with adaptive streams:
//   node bench/video_stage/run.mjs [seconds, default 60; 15 when CI is set]
// Each side in its own chromium, both measured over the same window:
// the time between animation frames, the renderer's CPU and the video bit
// rate received. Animation frames follow chromium's display clock: 60 Hz on
// an empty page, but with two or more videos playing at 30 frames/s or
// fewer its compositor lowers that clock to 30 Hz on its own (one such
// video does not), so an empty page and one with just two plain drawn
// videos are timed too.
// VIDEO_BENCH_ROUNDS: rounds the window is cut into (5).
// VIDEO_BENCH_SUBS=1: per video, each side's receiver counts and what the
// room recorded of its subscription.
// Targets: frame p95 at most 16.7 ms, CPU at most 1.2 × the bare page's,
// received bit rate at most the bare page's.
// VIDEO_BENCH_ROOM_CPUS: cores for the room and its bots (taskset's list),
// away from the browsers measured.
import { readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const { CHROMIUM, launchArgs, startAll } = await import(path.join(root, 'ui/e2e/harness.mjs'));
const { G1, ME, V1, cpu, inCallPlan, openInGuild } = await import(path.join(root, 'bench/voice_page.mjs'));
const { channel, fullGuild, member } = await import(path.join(root, 'ui/e2e/fixtures/guild.mjs'));
const { startRoom } = await import(path.join(root, 'tests/media_room/start.mjs'));
const { speechFixture } = await import(path.join(root, 'tests/media_room/speech.mjs'));
const { chromium } = await import(path.join(root, 'ui/node_modules/playwright-core/index.mjs'));

const seconds = Number(process.argv[2] ?? (process.env.CI ? 15 : 60));
const SETTLE_MS = 8_000;
// The window is cut into rounds, each side's bit rate read at the same
// moments, and the target is judged on the median of the rounds' ratios: one
// round's key frames (a camera starved of CPU asked again) swing a whole
// window's ratio.
const ROUNDS = Math.max(1, Number(process.env.VIDEO_BENCH_ROUNDS ?? 5));
const CAMERAS = 9;
const VIEWPORT = { width: 1920, height: 1080 };
const camBot = (i) => `01HUSER0000000000000000C${String(i).padStart(2, '0')}`;
const SHARER = '01HUSER0000000000000000S01';
const everyone = [...Array.from({ length: CAMERAS }, (_, i) => camBot(i + 1)), SHARER];

const mediaArgs = (audio) => ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${audio}`, '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'];

const TAP = () => {
  const pcs = (window.__pcs = []);
  const Base = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Base {
    constructor(...a) {
      super(...a);
      pcs.push(this);
    }
  };
};

// VIDEO_BENCH_NO_METER=1: the pages' microphone meter left off (its copy of
// the microphone refused), to tell its cost from the rest.
const NO_METER = () => {
  const clone = MediaStreamTrack.prototype.clone;
  MediaStreamTrack.prototype.clone = function () {
    if (this.kind === 'audio') throw new Error('meter off');
    return clone.call(this);
  };
};

// VIDEO_BENCH_CONTEXTS=1: every audio context a page makes, with its
// options, where it was made and its state at the end.
const CONTEXTS = () => {
  const Real = window.AudioContext;
  const made = (window.__contexts = []);
  window.AudioContext = class extends Real {
    constructor(o) {
      super(o);
      made.push({ ctx: this, o: JSON.stringify(o ?? {}), at: (new Error().stack ?? '').split('\n').slice(2, 4).map((l) => l.trim().replace(/\(?https?:\/\/[^/]+\//, '(')).join(' < ') });
    }
  };
};
const CONTEXT_STATES = () =>
  [
    ...window.__contexts.map((c) => `${c.ctx.state} ${c.ctx.sampleRate} Hz ${c.o} from ${c.at}`),
    // media elements that play sound hold an output stream of their own
    ...[...document.querySelectorAll('audio, video')]
      .filter((m) => m.srcObject?.getAudioTracks?.().length || (m.src && !m.srcObject))
      .map((m) => `<${m.localName} ${JSON.stringify({ ...m.dataset })} track ${m.srcObject?.getAudioTracks?.()[0]?.label}> ${m.paused ? 'paused' : 'playing'}${m.muted ? ' muted' : ''} volume ${m.volume}, ${m.srcObject ? `${m.srcObject.getAudioTracks().length} audio track(s)` : m.src.slice(0, 60)}`),
  ].join('\n    ');

// Video bytes and frames received, read every second from every peer
// connection's inbound streams and added up as they grow (a connection
// replaced meanwhile starts its counts again).
const COUNT_RECEIVED = () => {
  const last = new Map();
  const total = (window.__received = { bytes: 0, frames: 0, plis: 0, keyFrames: 0, wide: 0 });
  const shares = () =>
    new Set(
      [...document.querySelectorAll('video')]
        .filter((v) => (v.closest('[data-testid="video-tile"]')?.dataset.key ?? v.dataset.key ?? '').split(':')[1] === 'screen_share')
        .map((v) => v.srcObject?.getVideoTracks?.()[0]?.id),
    );
  setInterval(async () => {
    const share = shares();
    for (const [i, pc] of window.__pcs.entries()) {
      if (pc.connectionState === 'closed') continue;
      (await pc.getStats()).forEach((s) => {
        if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
        const key = `${i}:${s.id}`;
        const was = last.get(key) ?? { bytes: 0, frames: 0, plis: 0, keyFrames: 0 };
        const now = { bytes: s.bytesReceived ?? 0, frames: s.framesDecoded ?? 0, plis: s.pliCount ?? 0, keyFrames: s.keyFramesDecoded ?? 0 };
        total.bytes += Math.max(0, now.bytes - was.bytes);
        total.frames += Math.max(0, now.frames - was.frames);
        total.plis += Math.max(0, now.plis - was.plis);
        total.keyFrames += Math.max(0, now.keyFrames - was.keyFrames);
        // the share: the stream its tile (or the bare page's element) shows;
        // a camera's top layer is wide too
        if (share.has(s.trackIdentifier)) total.wide += Math.max(0, now.bytes - was.bytes);
        last.set(key, now);
      });
    }
  }, 1000);
};
const RECEIVED = () => ({ ...window.__received });

// VIDEO_BENCH_SUBS=1: per watched video, what the page's receiver counted
// (by the tile's or the bare page's key), and per subscription what the
// room recorded, both over the measured window.
const PER_STREAM = async () => {
  const keyOf = new Map();
  for (const v of document.querySelectorAll('video')) {
    const id = v.srcObject?.getVideoTracks?.()[0]?.id;
    const key = v.closest('[data-testid="video-tile"]')?.dataset.key ?? v.dataset.key;
    if (id && key) keyOf.set(id, key.split(':').slice(0, 2).join(':'));
  }
  const out = {};
  for (const pc of window.__pcs) {
    if (pc.connectionState === 'closed') continue;
    (await pc.getStats()).forEach((s) => {
      if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
      const key = keyOf.get(s.trackIdentifier) ?? `?${s.trackIdentifier}`;
      const o = (out[key] ??= { bytes: 0, frames: 0, keyFrames: 0, plis: 0, nacks: 0, lost: 0, dropped: 0, freezes: 0, size: '', mid: s.mid });
      o.bytes += s.bytesReceived ?? 0;
      o.frames += s.framesDecoded ?? 0;
      o.keyFrames += s.keyFramesDecoded ?? 0;
      o.plis += s.pliCount ?? 0;
      o.nacks += s.nackCount ?? 0;
      o.lost += s.packetsLost ?? 0;
      o.dropped += s.framesDropped ?? 0;
      o.freezes += s.freezeCount ?? 0;
      o.size = `${s.frameWidth ?? 0}x${s.frameHeight ?? 0}`;
    });
  }
  return out;
};

async function roomSubs(room, identity) {
  const p = await room.participant(identity);
  const out = {};
  for (const sub of p?.subscriptions ?? []) if (sub.kind === 'video') out[`${sub.from}:${sub.source}`] = sub;
  return out;
}

function subsReport(name, wall, t0, s0, s1, r0, r1) {
  const lines = [];
  for (const key of Object.keys(s1).sort()) {
    const a = s0[key] ?? { bytes: 0, frames: 0, keyFrames: 0, plis: 0, nacks: 0, lost: 0, dropped: 0, freezes: 0 };
    const b = s1[key];
    const r = r1[key];
    const f0 = r0[key]?.forwarded ?? 0;
    const asked = (r?.asked ?? []).filter((x) => (x.at ?? 0) >= t0);
    const switches = (r?.switches ?? []).filter((x) => x.at >= t0);
    lines.push(
      `  ${key.split(':')[0].slice(-3)} ${key.split(':')[1] === 'screen_share' ? 'share' : 'cam  '} ${(((b.bytes - a.bytes) * 8) / wall / 1000).toFixed(0).padStart(4)} kbit/s ${((b.frames - a.frames) / wall).toFixed(1).padStart(4)} f/s key ${String(b.keyFrames - a.keyFrames).padStart(3)} pli ${String(b.plis - a.plis).padStart(3)} nack ${String(b.nacks - a.nacks).padStart(4)} lost ${String(b.lost - a.lost).padStart(4)} dropped ${String(b.dropped - a.dropped).padStart(3)} freezes ${b.freezes - a.freezes} ${b.size} mid ${b.mid}` +
        ` | room: mid ${r?.mid} forwarded ${(r?.forwarded ?? 0) - f0}, layer ${r?.layer} asked ${r?.askedLayer}, ${asked.length} requests ${asked.map((x) => (x.width ? `${x.width}x${x.height}` : `q${x.quality}`) + `>${x.layer}`).join(' ')}, switches ${switches.map((x) => `${x.from}>${x.to}`).join(' ') || 'none'}, plis to publisher ${r?.plis}, from subscriber ${r?.plisFromSubscriber}`,
    );
  }
  console.log(`per video (${name}):\n${lines.join('\n')}`);
}

// Every frame's time from one animation frame to the next, for `ms`.
const FRAMES = (ms) =>
  new Promise((resolve) => {
    const out = [];
    let last = null;
    const end = performance.now() + ms;
    const tick = (t) => {
      if (last !== null) out.push(t - last);
      last = t;
      if (t < end) requestAnimationFrame(tick);
      else resolve(out);
    };
    requestAnimationFrame(tick);
  });

// Two plain videos of a canvas drawn at 30 frames/s, nothing else.
const TWO_VIDEOS = async () => {
  const c = document.createElement('canvas');
  c.width = 320;
  c.height = 180;
  const g = c.getContext('2d');
  let n = 0;
  setInterval(() => {
    g.fillStyle = `hsl(${(n += 7) % 360} 50% 50%)`;
    g.fillRect(0, 0, c.width, c.height);
  }, 1000 / 30);
  const stream = c.captureStream(30);
  for (let i = 0; i < 2; i++) {
    const v = document.createElement('video');
    v.muted = true;
    v.srcObject = stream;
    document.body.append(v);
    await v.play();
  }
  await new Promise((r) => setTimeout(r, 1000));
};

// The videos the page shows that have a picture, by their tile or bot key.
const PLAYING = () => [...document.querySelectorAll('video')].filter((v) => v.videoWidth > 0 && !v.paused).length;

// VIDEO_BENCH_THREADS=1: the busiest renderer's CPU by thread name, in
// clock ticks, to tell the page's own work from decoding and compositing.
async function threads(browser) {
  const cdp = await browser.newBrowserCDPSession();
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  await cdp.detach();
  const pid = processInfo.filter((x) => x.type === 'renderer').sort((a, b) => b.cpuTime - a.cpuTime)[0]?.id;
  const out = new Map();
  for (const tid of pid ? readdirSync(`/proc/${pid}/task`) : []) {
    try {
      const name = readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim().replace(/\d+$/, '');
      const f = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8').split(') ')[1].split(' ');
      out.set(`${name}#${tid}`, Number(f[11]) + Number(f[12]));
    } catch {}
  }
  return out;
}

function threadDelta(a, b, wall) {
  const by = new Map();
  for (const [k, v] of b) {
    const name = k.split('#')[0];
    by.set(name, (by.get(name) ?? 0) + v - (a.get(k) ?? 0));
  }
  return [...by].filter(([, v]) => v > 0).sort((x, y) => y[1] - x[1]).map(([k, v]) => `${k} ${(v / wall).toFixed(1)} %`).join(', ');
}

async function measure(browser, page, roomNow) {
  await new Promise((r) => setTimeout(r, SETTLE_MS));
  await page.evaluate(COUNT_RECEIVED);
  await new Promise((r) => setTimeout(r, 1500));
  const th0 = process.env.VIDEO_BENCH_THREADS ? await threads(browser) : null;
  const subs = process.env.VIDEO_BENCH_SUBS ? { t0: Date.now(), s0: await page.evaluate(PER_STREAM), r0: await roomNow() } : null;
  const c0 = await cpu(browser);
  const r0 = await page.evaluate(RECEIVED);
  const t0 = Date.now();
  const framesDone = page.evaluate(FRAMES, seconds * 1000);
  // the bit rate of each round: both pages are read on the same clock
  const rounds = [];
  let last = { at: t0, ...r0 };
  for (let i = 1; i < ROUNDS; i++) {
    await new Promise((r) => setTimeout(r, t0 + (i * seconds * 1000) / ROUNDS - Date.now()));
    const now = { at: Date.now(), ...(await page.evaluate(RECEIVED)) };
    rounds.push(((now.bytes - last.bytes) * 8) / (now.at - last.at));
    last = now;
  }
  const frames = await framesDone;
  const c1 = await cpu(browser);
  const r1 = await page.evaluate(RECEIVED);
  const wall = (Date.now() - t0) / 1000;
  rounds.push(((r1.bytes - last.bytes) * 8) / (Date.now() - last.at));
  if (subs) subs.s1 = await page.evaluate(PER_STREAM);
  if (th0) console.log(`renderer threads (${page.url().includes('/bot/') ? 'bare page' : 'pages'}): ${threadDelta(th0, await threads(browser), wall)}`);
  return { rounds, subs, wall, frames, renderer: (c1.renderer - c0.renderer) / wall, all: (c1.all - c0.all) / wall, kbps: ((r1.bytes - r0.bytes) * 8) / wall / 1000, shareKbps: ((r1.wide - r0.wide) * 8) / wall / 1000, fps: (r1.frames - r0.frames) / wall, plis: r1.plis - r0.plis, keyFrames: r1.keyFrames - r0.keyFrames };
}

const guild = () =>
  fullGuild({
    id: G1,
    name: 'Night Owls',
    owner_id: SHARER,
    channels: [channel(V1, G1, 'voice', 'Lounge', 0)],
    members: [member(ME, G1, 'Me', 'guilds.test'), ...everyone.map((id, i) => member(id, G1, i < CAMERAS ? `Camera ${i + 1}` : 'Sharer', 'guilds.test'))],
    voice_states: everyone.map((user_id) => ({ guild_id: G1, channel_id: V1, user_id, self_mute: true, self_deaf: false, server_mute: false, mic_error: false, rtt_ms: 12 })),
  });

// The pages in the call, every tile playing; answers the tiles' video sizes.
async function ours(env, room) {
  const plan = inCallPlan({
    url: room.url,
    token: await room.token(ME, V1),
    storage: { 'vellum.prefs.v1': JSON.stringify({ autoWatchStreams: true }) },
    commands: { video_arm_capture: { value: null } },
  });
  const scripts = [TAP];
  if (process.env.VIDEO_BENCH_NO_METER) scripts.push(NO_METER);
  if (process.env.VIDEO_BENCH_CONTEXTS) scripts.push(CONTEXTS);
  const init = scripts.length === 1 ? TAP : scripts.map((f) => `(${f})();`).join(' ');
  const { page, context } = await openInGuild(env, plan, init, guild(), { viewport: VIEWPORT });
  await page.click('[aria-label^="Join Lounge"]');
  await page.waitForSelector('[data-testid="voice-panel"][data-phase="connected"]', { timeout: 45_000 });
  await page.waitForFunction((n) => document.querySelectorAll('[data-testid="video-tile"] video').length >= n, everyone.length, { timeout: 60_000 });
  await page.waitForFunction((n) => [...document.querySelectorAll('[data-testid="video-tile"] video')].filter((v) => v.videoWidth > 0).length >= n, everyone.length, { timeout: 60_000 });
  const sizes = await page.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll('[data-testid="video-tile"]')].flatMap((t) => {
        const v = t.querySelector('video');
        if (!v) return [];
        const r = v.getBoundingClientRect();
        return [[t.dataset.key, { width: Math.round(r.width), height: Math.round(r.height) }]];
      }),
    ),
  );
  const layout = await page.getByTestId('video-stage').getAttribute('data-layout');
  return { page, context, sizes, layout };
}

// Both sides measured over the same window: the bots' frame rates and
// layers swing with the machine's load, and the two pages then receive
// the same streams.
async function measureBoth(env, bareBrowser, room, a, b) {
  // VIDEO_BENCH_PROFILE=file: the pages' CPU profile over the measured window
  const profile = process.env.VIDEO_BENCH_PROFILE ? await a.context.newCDPSession(a.page) : null;
  if (profile) {
    await profile.send('Profiler.enable');
    await profile.send('Profiler.setSamplingInterval', { interval: 500 });
    await profile.send('Profiler.start');
  }
  const [ma, mb] = await Promise.all([measure(env.browser, a.page, () => roomSubs(room, ME)), measure(bareBrowser, b.page, () => roomSubs(room, 'bare'))]);
  if (process.env.VIDEO_BENCH_CONTEXTS) for (const [n, p] of [['pages', a.page], ['bare page', b.page]]) console.log(`audio contexts (${n}):\n    ${await p.evaluate(CONTEXT_STATES)}`);
  if (profile) writeFileSync(process.env.VIDEO_BENCH_PROFILE, JSON.stringify((await profile.send('Profiler.stop')).profile));
  if (ma.subs) {
    subsReport('pages', ma.wall, ma.subs.t0, ma.subs.s0, ma.subs.s1, ma.subs.r0, await roomSubs(room, ME));
    subsReport('bare page', mb.wall, mb.subs.t0, mb.subs.s0, mb.subs.s1, mb.subs.r0, await roomSubs(room, 'bare'));
  }
  const out = {
    a: { ...ma, sizes: a.sizes, layout: a.layout, playing: await a.page.evaluate(PLAYING), layers: await layersTo(room, ME) },
    b: { ...mb, playing: await b.page.evaluate(PLAYING), layers: await layersTo(room, 'bare') },
  };
  await b.page.evaluate(() => window.bot.leave()).catch(() => {});
  await b.context.close();
  await a.context.close();
  return out;
}

async function bare(browser, room, sizes) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  await context.addInitScript(TAP);
  if (process.env.VIDEO_BENCH_CONTEXTS) await context.addInitScript(CONTEXTS);
  const page = await context.newPage();
  // its microphone published too, as the pages' is in a call, and the
  // pages' microphone played: each side plays the other's voice (an
  // element playing sound holds an output stream and its thread)
  const q = new URLSearchParams({ url: room.url, token: await room.token('bare', V1), publish: '1', subscribe: '1' });
  await page.goto(`http://127.0.0.1:${room.port}/bot/?${q}`);
  await page.waitForFunction(() => window.bot?.state === 'ready', null, { timeout: 30_000 });
  await page.addStyleTag({ content: 'body { margin: 0; display: flex; flex-wrap: wrap; align-content: flex-start; background: #000; } video { object-fit: contain; }' });
  for (const [key, size] of Object.entries(sizes)) {
    const [identity, source] = key.split(':');
    await page.evaluate(([i, s, o]) => window.bot.watch(i, s, o), [identity, source, size]);
  }
  await page.waitForFunction((n) => [...document.querySelectorAll('video')].filter((v) => v.videoWidth > 0).length >= n, Object.keys(sizes).length, { timeout: 60_000 });
  return { page, context };
}

// How many of the cameras the room forwards to `identity` at each layer.
async function layersTo(room, identity) {
  const p = await room.participant(identity);
  const n = [0, 0, 0];
  for (const sub of p?.subscriptions ?? []) if (sub.source === 'camera' && sub.subscribed !== false && typeof sub.layer === 'number') n[sub.layer] += 1;
  return `${n[0]} low, ${n[1]} middle, ${n[2]} top`;
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};

const audio = speechFixture();
const room = await startRoom({ env: { MEDIA_ROOM_FAKE_AUDIO: audio }, cpus: process.env.VIDEO_BENCH_ROOM_CPUS || undefined });
try {
  for (let i = 1; i <= CAMERAS; i++) {
    const b = await room.call('bots/add', { identity: camBot(i), room: V1, publish: false, camera: true });
    if (b.state !== 'ready') throw new Error(`camera bot ${i}: ${JSON.stringify(b)}`);
  }
  const s = await room.call('bots/add', { identity: SHARER, room: V1, publish: false, screen: '1920x1080@30' });
  if (s.state !== 'ready') throw new Error(`share bot: ${JSON.stringify(s)}`);

  const env = await startAll({ connect: [room.url, `http://127.0.0.1:${room.port}`], args: mediaArgs(audio) });
  const bareBrowser = await chromium.launch({ executablePath: CHROMIUM, args: [...launchArgs(), ...mediaArgs(audio)], headless: true });
  let a;
  let b;
  let idle;
  let twoVideos;
  try {
    const pa = await ours(env, room);
    const pb = await bare(bareBrowser, room, pa.sizes);
    ({ a, b } = await measureBoth(env, bareBrowser, room, pa, pb));
    // the clock itself: an empty page of the same chromium
    const ctx = await bareBrowser.newContext({ viewport: VIEWPORT });
    const blank = await ctx.newPage();
    await blank.setContent('<body></body>');
    idle = await blank.evaluate(FRAMES, 5000);
    await blank.evaluate(TWO_VIDEOS);
    twoVideos = await blank.evaluate(FRAMES, 5000);
    await ctx.close();
  } finally {
    await bareBrowser.close().catch(() => {});
    await env.close();
  }
  const load = { a, b };
  const frames = { a, b };
  const f = (x) => x.toFixed(1);
  console.log(`video_stage: ${CAMERAS} camera bots (three layers each) and one watched 1920×1080@30 share, ${seconds} s a side, after ${SETTLE_MS / 1000} s settling; viewport ${VIEWPORT.width}×${VIEWPORT.height}`);
  console.log(`pages' stage: layout ${frames.a.layout}, tile videos ${Object.entries(frames.a.sizes).map(([k, v]) => `${k.split(':')[1] === 'screen_share' ? 'share' : 'cam'} ${v.width}×${v.height}`).join(', ')}`);
  console.log(`time between animation frames: pages p50 ${f(pct(frames.a.frames, 50))} ms, p95 ${f(pct(frames.a.frames, 95))} ms, ${frames.a.frames.filter((x) => x > 25).length} of ${frames.a.frames.length} over 25 ms (${frames.a.playing} videos playing); bare page p50 ${f(pct(frames.b.frames, 50))} ms, p95 ${f(pct(frames.b.frames, 95))} ms, ${frames.b.frames.filter((x) => x > 25).length} of ${frames.b.frames.length} over 25 ms (${frames.b.playing} videos playing); an empty page p50 ${f(pct(idle, 50))} ms, p95 ${f(pct(idle, 95))} ms; a page of two plain 30 frames/s videos p50 ${f(pct(twoVideos, 50))} ms, p95 ${f(pct(twoVideos, 95))} ms`);
  console.log(`cameras forwarded (as shipped): pages ${load.a.layers}; bare page ${load.b.layers}`);
  console.log(`received (as shipped): pages share ${load.a.shareKbps.toFixed(0)} kbit/s, cameras ${(load.a.kbps - load.a.shareKbps).toFixed(0)} kbit/s, ${load.a.plis} PLIs sent, ${load.a.keyFrames} key frames; bare page share ${load.b.shareKbps.toFixed(0)} kbit/s, cameras ${(load.b.kbps - load.b.shareKbps).toFixed(0)} kbit/s, ${load.b.plis} PLIs sent, ${load.b.keyFrames} key frames`);
  const pcpu = (x) => `${(x * 100).toFixed(1)} %`;
  console.log(`as shipped: pages renderer CPU ${pcpu(load.a.renderer)} of a core (whole browser ${pcpu(load.a.all)}), ${load.a.kbps.toFixed(0)} kbit/s of video received, ${f(load.a.fps)} frames/s decoded; bare page renderer CPU ${pcpu(load.b.renderer)} (whole browser ${pcpu(load.b.all)}), ${load.b.kbps.toFixed(0)} kbit/s, ${f(load.b.fps)} frames/s`);
  const cores = availableParallelism();
  if (Math.max(load.a.all, load.b.all) >= 0.9 * cores) console.log(`note: a browser used ${pcpu(Math.max(load.a.all, load.b.all))} of the ${cores} cores it had: both were held back by the cores, and the CPU ratio says little`);
  const p95 = pct(frames.a.frames, 95);
  const ratio = load.a.renderer / load.b.renderer;
  const rate = load.a.kbps / load.b.kbps;
  const ratios = load.a.rounds.map((x, i) => x / load.b.rounds[i]);
  const median = pct(ratios, 50);
  console.log(`received kbit/s by round (${ROUNDS} of ${f(seconds / ROUNDS)} s): pages ${load.a.rounds.map((x) => x.toFixed(0)).join(', ')}; bare page ${load.b.rounds.map((x) => x.toFixed(0)).join(', ')}; ratios ${ratios.map((x) => x.toFixed(2)).join(', ')}`);
  console.log(`frame p95, pages: ${f(p95)} ms  (target <= 16.7 ms) ${p95 <= 16.7 ? 'met' : 'MISSED'}`);
  console.log(`renderer CPU, pages / bare: ${ratio.toFixed(2)}  (target <= 1.2) ${ratio <= 1.2 ? 'met' : 'MISSED'}`);
  console.log(`received video bit rate, pages / bare: ${rate.toFixed(2)} over the window, median of the rounds ${median.toFixed(2)}  (target <= 1.00, on the median) ${median <= 1 ? 'met' : 'MISSED'}`);
} finally {
  await room.close();
  rmSync(path.dirname(audio), { recursive: true, force: true });
}
