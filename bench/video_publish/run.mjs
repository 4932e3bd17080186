// Publishing video from the pages: in a call, the camera (720p30 in three
// layers) and a share of the whole screen at 1080p60, beside the bare page
// (tests/media_room/bot.html: the same client alone) publishing the same
// tracks with the same encodings, against the media room:
//   node bench/video_publish/run.mjs [seconds, default 120; 20 when CI is set]
// Each side in its own chromium with the fake camera and the fake screen,
// one after the other on the same cores. Measured: the renderer's CPU over
// the window (the encoders run there) and, for the pages, the time from the
// click on the share button to its sender at the plan's maximum. Targets:
// CPU at most 1.15 × the bare page's, the maximum within 2 s.
import { rmSync } from 'node:fs';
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

const seconds = Number(process.argv[2] ?? (process.env.CI ? 20 : 120));
const SETTLE_MS = 5_000;
// the 1080p60 preset's box: 1080 × 32 / 9 by 1080
const BOX = { width: 3840, height: 1080, fps: 60 };

const mediaArgs = (audio) => [
  '--use-fake-ui-for-media-stream',
  '--use-fake-device-for-media-stream',
  `--use-file-for-fake-audio-capture=${audio}`,
  '--auto-select-desktop-capture-source=Entire screen',
  '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--autoplay-policy=no-user-gesture-required',
];

// Every peer connection of the page, and each change of the screen sender's
// maximum with its time, read every 10 ms.
const TAP = () => {
  const pcs = (window.__pcs = []);
  const marks = (window.__marks = []);
  const Base = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Base {
    constructor(...a) {
      super(...a);
      pcs.push(this);
      marks.push({ at: performance.now(), what: 'peer connection' });
    }
  };
  const md = navigator.mediaDevices;
  const gdm = md.getDisplayMedia.bind(md);
  md.getDisplayMedia = async (c) => {
    marks.push({ at: performance.now(), what: 'capture asked' });
    const s = await gdm(c);
    marks.push({ at: performance.now(), what: 'capture started' });
    return s;
  };
  window.__maxima = [];
  setInterval(() => {
    for (const pc of pcs)
      for (const s of pc.getSenders()) {
        if (s.track?.kind !== 'video' || s.track.contentHint !== 'detail' || pc.connectionState === 'closed') continue;
        const m = s.getParameters().encodings?.[0]?.maxBitrate ?? null;
        if (window.__maxima.at(-1)?.value !== m) window.__maxima.push({ at: performance.now(), value: m });
      }
  }, 10);
  addEventListener('pointerdown', (e) => (window.__clicks ??= []).push({ at: performance.now(), id: e.target.closest?.('[data-testid]')?.dataset.testid ?? null }), { capture: true });
};

// The share's plan for the size of its frames: fitted into the box, its
// maximum by the frames' rate.
function planFor(frame) {
  const k = Math.min(1, BOX.width / frame.width, BOX.height / frame.height);
  const even = (x) => 2 * Math.floor((x * k) / 2);
  const width = even(frame.width);
  const height = even(frame.height);
  const fps = BOX.fps;
  const max = Math.min(16_000_000, Math.max(150_000, Math.round((4_000_000 * ((width * height * fps) / (1920 * 1080 * 30)) ** 0.75) / 1000) * 1000));
  return { width, height, fps, max };
}

// The size of the shared screen's frames, from a video element of its own.
const FRAME_OF_SHARE = async () => {
  const pc = window.__pcs.find((p) => p.getSenders().some((s) => s.track?.contentHint === 'detail'));
  const track = pc.getSenders().find((s) => s.track?.contentHint === 'detail').track;
  const el = document.createElement('video');
  el.muted = true;
  el.srcObject = new MediaStream([track]);
  await el.play();
  const m = await new Promise((r) => el.requestVideoFrameCallback((_, meta) => r(meta)));
  el.srcObject = null;
  return { width: m.width, height: m.height };
};

// What the page's video senders put out: bytes and frames per source.
const SENT = async () => {
  const out = { screen: { bytes: 0, frames: 0, width: 0, height: 0, limit: null }, camera: { bytes: 0, frames: 0, layers: 0, limit: null }, estimate: 0 };
  for (const pc of window.__pcs) {
    if (pc.connectionState === 'closed') continue;
    for (const s of pc.getSenders()) {
      if (s.track?.kind !== 'video') continue;
      const kind = s.track.contentHint === 'detail' ? 'screen' : 'camera';
      (await s.getStats()).forEach((r) => {
        if (r.type !== 'outbound-rtp') return;
        out[kind].bytes += r.bytesSent ?? 0;
        out[kind].frames += r.framesEncoded ?? 0;
        out[kind].limit = r.qualityLimitationReason ?? out[kind].limit;
        if (kind === 'screen') Object.assign(out.screen, { width: r.frameWidth ?? 0, height: r.frameHeight ?? 0 });
        else if (r.active !== false && (r.framesEncoded ?? 0) > 0) out.camera.layers += 1;
      });
      (await pc.getStats()).forEach((r) => {
        if (r.type === 'candidate-pair' && r.nominated && typeof r.availableOutgoingBitrate === 'number') out.estimate = Math.max(out.estimate, r.availableOutgoingBitrate);
      });
    }
  }
  return out;
};

// The window: CPU and what went out, from its start to its end.
async function measure(browser, page) {
  await new Promise((r) => setTimeout(r, SETTLE_MS));
  const c0 = await cpu(browser);
  const s0 = await page.evaluate(SENT);
  const t0 = Date.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const c1 = await cpu(browser);
  const s1 = await page.evaluate(SENT);
  const wall = (Date.now() - t0) / 1000;
  const rate = (k) => ({ kbps: ((s1[k].bytes - s0[k].bytes) * 8) / wall / 1000, fps: (s1[k].frames - s0[k].frames) / wall });
  return { renderer: (c1.renderer - c0.renderer) / wall, all: (c1.all - c0.all) / wall, estimate: s1.estimate, screen: { ...rate('screen'), width: s1.screen.width, height: s1.screen.height, limit: s1.screen.limit }, camera: { ...rate('camera'), layers: s1.camera.layers, limit: s1.camera.limit } };
}

const guild = () =>
  fullGuild({
    id: G1,
    name: 'Night Owls',
    owner_id: ME,
    channels: [channel(V1, G1, 'voice', 'Lounge', 0)],
    members: [member(ME, G1, 'Me', 'guilds.test')],
    voice_states: [],
  });

async function ours(env, room) {
  const plan = inCallPlan({
    url: room.url,
    token: await room.token(ME, V1),
    storage: { 'vellum.video.prefs': JSON.stringify({ cameraPreset: '720p30', screenPreset: '1080p60', shareSound: true }) },
    commands: { video_arm_capture: { value: null }, open_camera_settings: { value: { outcome: 'opened' } } },
  });
  const { page, context } = await openInGuild(env, plan, TAP, guild(), { permissions: ['camera'] });
  await page.click('[aria-label^="Join Lounge"]');
  await page.waitForSelector('[data-testid="voice-panel"][data-phase="connected"]', { timeout: 45_000 });
  await page.waitForSelector('[data-testid="video-controls"]');
  await page.getByTestId('video-camera').click();
  await page.waitForSelector('[data-testid="video-camera"][data-state="on"]', { timeout: 30_000 });
  await page.getByTestId('video-screen').click();
  await page.waitForSelector('[data-testid="video-screen"][data-state="on"]', { timeout: 30_000 });
  const frame = await page.evaluate(FRAME_OF_SHARE);
  const want = planFor(frame);
  await page.waitForFunction((max) => window.__maxima.some((m) => m.value === max), want.max, { timeout: 30_000 });
  const { clicks, maxima, marks } = await page.evaluate(() => ({ clicks: window.__clicks, maxima: window.__maxima, marks: window.__marks }));
  const click = clicks.filter((c) => c.id === 'video-screen').at(-1).at;
  const toMax = maxima.find((m) => m.value === want.max).at - click;
  const first = maxima.find((m) => m.value !== null);
  // the road from the click: the capture, peer connections made meanwhile
  // (the codec probe's two), the sender at its start and at its maximum
  const road = [...marks.filter((m) => m.at >= click), ...maxima.filter((m) => m.value !== null).map((m) => ({ at: m.at, what: `sender at ${m.value}` }))]
    .sort((x, y) => x.at - y.at)
    .map((m) => `${m.what} +${(m.at - click).toFixed(0)} ms`);
  const window_ = await measure(env.browser, page);
  await context.close();
  return { ...window_, plan: want, frame, toMax, road, start: first?.value ?? null };
}

async function bare(browser, room, want) {
  const context = await browser.newContext();
  await context.grantPermissions(['microphone', 'camera']);
  await context.addInitScript(TAP);
  const page = await context.newPage();
  const q = new URLSearchParams({ url: room.url, token: await room.token('bare', V1), publish: '1', subscribe: '0' });
  await page.goto(`http://127.0.0.1:${room.port}/bot/?${q}`);
  await page.waitForFunction(() => window.bot?.state === 'ready', null, { timeout: 30_000 });
  await page.evaluate(() => window.bot.camera(true, { degradationPreference: 'maintain-framerate' }));
  await page.evaluate((o) => window.bot.shareButton(o), { width: BOX.width, height: BOX.height, fps: BOX.fps, maxBitrate: want.max, audio: true });
  await page.click('#share');
  await page.waitForFunction(() => window.bot.sharedAt !== undefined || window.bot.error, null, { timeout: 30_000 });
  const err = await page.evaluate(() => window.bot.error);
  if (err) throw new Error(`bare share: ${err}`);
  const toPublished = await page.evaluate(() => window.bot.sharedAt - window.bot.shareClickedAt);
  const window_ = await measure(browser, page);
  await page.evaluate(() => window.bot.leave()).catch(() => {});
  await context.close();
  return { ...window_, toPublished };
}

const audio = speechFixture();
// VIDEO_BENCH_ROOM_CPUS: cores for the room (taskset's list), away from
// the browsers measured
const room = await startRoom({ env: { MEDIA_ROOM_FAKE_AUDIO: audio }, cpus: process.env.VIDEO_BENCH_ROOM_CPUS || undefined });
const env = await startAll({ connect: [room.url, `http://127.0.0.1:${room.port}`], args: mediaArgs(audio) });
const bareBrowser = await chromium.launch({ executablePath: CHROMIUM, args: [...launchArgs(), ...mediaArgs(audio)], headless: true });
try {
  const a = await ours(env, room);
  const b = await bare(bareBrowser, room, a.plan);
  const pct = (x) => `${(x * 100).toFixed(1)} %`;
  const line = (name, r) =>
    `${name}: renderer CPU ${pct(r.renderer)} of a core (whole browser ${pct(r.all)}); share ${r.screen.width}×${r.screen.height} at ${r.screen.fps.toFixed(1)} fps, ${r.screen.kbps.toFixed(0)} kbit/s (limited by ${r.screen.limit}); camera ${r.camera.layers} layers, ${r.camera.fps.toFixed(1)} frames/s in all, ${r.camera.kbps.toFixed(0)} kbit/s (limited by ${r.camera.limit}); estimated bandwidth ${(r.estimate / 1000).toFixed(0)} kbit/s`;
  console.log(`video_publish: the 720p30 camera and a 1080p60 share for ${seconds} s a side, after ${SETTLE_MS / 1000} s settling`);
  console.log(`share's frames ${a.frame.width}×${a.frame.height}: plan ${a.plan.width}×${a.plan.height} at ${a.plan.fps} fps, maximum ${a.plan.max} bit/s, started at ${a.start}`);
  console.log(`pages, from the click on the share button: ${a.road.join(', ')}`);
  console.log(line('pages', a));
  console.log(line('bare page', b));
  const cores = availableParallelism();
  const held = [a, b].some((r) => r.screen.limit === 'cpu' || r.camera.limit === 'cpu') || Math.max(a.all, b.all) >= 0.9 * cores;
  if (held) console.log(`note: the encoders were held back by the CPU (${cores} cores, the browsers at ${pct(a.all)} and ${pct(b.all)}; see the frame rates), so both sides did less than asked and the ratio compares pages that were both short of cores`);
  const ratio = a.renderer / b.renderer;
  console.log(`renderer CPU, pages / bare: ${ratio.toFixed(2)}  (target <= 1.15) ${ratio <= 1.15 ? 'met' : 'MISSED'}`);
  console.log(`pages, click to the share's sender at its maximum: ${a.toMax.toFixed(0)} ms  (target <= 2000 ms) ${a.toMax <= 2000 ? 'met' : 'MISSED'}; bare page, click to published at its maximum: ${b.toPublished.toFixed(0)} ms`);
} finally {
  await bareBrowser.close().catch(() => {});
  await env.close();
  await room.close();
  rmSync(path.dirname(audio), { recursive: true, force: true });
}
