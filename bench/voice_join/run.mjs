// Click on a voice channel to the bot's first audio, in the pages, beside
// the bare page (tests/media_room/bot.html: the same client alone) joining
// the same room from its first line: node bench/voice_join/run.mjs [rounds]
// Both run against the media room in one chromium with fake devices, in
// alternating rounds; the first audio is measured the same way in both (the
// peak of every <audio> element's stream, read every 5 ms).
import { rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const { startAll } = await import(path.join(root, 'ui/e2e/harness.mjs'));
const { G1, ME, V1, inCallPlan, openInGuild } = await import(path.join(root, 'bench/voice_page.mjs'));
const { channel, fullGuild, member } = await import(path.join(root, 'ui/e2e/fixtures/guild.mjs'));
const { startRoom } = await import(path.join(root, 'tests/media_room/start.mjs'));
const { speechFixture } = await import(path.join(root, 'tests/media_room/speech.mjs'));

const rounds = Number(process.argv[2] ?? 8);
const BEA = '01HUSER000000000000000000B';

// the first moment any audio element's stream rises above silence
const FIRST_AUDIO = () => {
  window.__firstAudio = null;
  const watched = new WeakSet();
  const timer = setInterval(() => {
    for (const el of document.querySelectorAll('audio')) {
      if (watched.has(el) || !el.srcObject) continue;
      watched.add(el);
      const ctx = new AudioContext();
      const an = ctx.createAnalyser();
      an.fftSize = 256;
      ctx.createMediaStreamSource(el.srcObject).connect(an);
      const buf = new Float32Array(an.fftSize);
      const tick = () => {
        an.getFloatTimeDomainData(buf);
        let peak = 0;
        for (const v of buf) peak = Math.max(peak, Math.abs(v));
        if (peak > 0.02) {
          window.__firstAudio ??= performance.now();
          clearInterval(timer);
          void ctx.close();
        } else setTimeout(tick, 5);
      };
      tick();
    }
  }, 5);
  addEventListener('pointerdown', () => (window.__clickAt ??= performance.now()), { capture: true });
};

const guild = () =>
  fullGuild({
    id: G1,
    name: 'Night Owls',
    owner_id: BEA,
    channels: [channel(V1, G1, 'voice', 'Lounge', 0)],
    members: [member(ME, G1, 'Me', 'guilds.test'), member(BEA, G1, 'Bea', 'guilds.test')],
    voice_states: [{ guild_id: G1, channel_id: V1, user_id: BEA, self_mute: false, self_deaf: false, server_mute: false, mic_error: false, rtt_ms: 12 }],
  });

async function ours(env, room) {
  const plan = inCallPlan({ url: room.url, token: await room.token(ME, V1) });
  const { page, context } = await openInGuild(env, plan, FIRST_AUDIO, guild());
  await page.waitForSelector('[aria-label="Join Lounge (one person)"]');
  await page.click('[aria-label="Join Lounge (one person)"]');
  await page.waitForFunction(() => window.__firstAudio !== null, null, { timeout: 30_000 });
  const ms = await page.evaluate(() => window.__firstAudio - window.__clickAt);
  await context.close();
  return ms;
}

async function bare(env, room, n) {
  const context = await env.browser.newContext();
  await context.addInitScript(FIRST_AUDIO);
  const page = await context.newPage();
  const q = new URLSearchParams({ url: room.url, token: await room.token(`bare-${n}`, V1), publish: '1', subscribe: '1' });
  await page.goto(`http://127.0.0.1:${room.port}/bot/?${q}`);
  await page.waitForFunction(() => window.__firstAudio !== null && window.bot?.startedAt !== undefined, null, { timeout: 30_000 });
  const ms = await page.evaluate(() => window.__firstAudio - window.bot.startedAt);
  await page.evaluate(() => window.bot.leave()).catch(() => {});
  await context.close();
  return ms;
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { median: q(0.5), p90: q(0.9), best: s[0] };
};

const audio = speechFixture();
const room = await startRoom({ env: { MEDIA_ROOM_FAKE_AUDIO: audio } });
const env = await startAll({
  connect: [room.url, `http://127.0.0.1:${room.port}`],
  args: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${audio}`, '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'],
});
try {
  const bot = await room.call('bots/add', { identity: BEA, room: V1 });
  if (bot.state !== 'ready') throw new Error(`bot: ${JSON.stringify(bot)}`);
  await ours(env, room); // warm-up: caches, the client's chunk, the model
  await bare(env, room, 0);
  const a = [];
  const b = [];
  for (let i = 1; i <= rounds; i++) {
    a.push(await ours(env, room));
    b.push(await bare(env, room, i));
  }
  const o = stats(a);
  const r = stats(b);
  const f = (x) => `${x.toFixed(0)} ms`;
  console.log(`rounds: ${rounds}`);
  console.log(`pages, click to first bot audio: median ${f(o.median)}, p90 ${f(o.p90)}, best ${f(o.best)}  [${a.map((x) => x.toFixed(0)).join(' ')}]`);
  console.log(`bare page, start to first bot audio: median ${f(r.median)}, p90 ${f(r.p90)}, best ${f(r.best)}  [${b.map((x) => x.toFixed(0)).join(' ')}]`);
  console.log(`pages minus bare (median): ${f(o.median - r.median)}  (target <= 300 ms) ${o.median - r.median <= 300 ? 'met' : 'MISSED'}`);
  console.log(`pages median: ${f(o.median)}  (target <= 1500 ms) ${o.median <= 1500 ? 'met' : 'MISSED'}`);
} finally {
  await env.close();
  await room.close();
  rmSync(path.dirname(audio), { recursive: true, force: true });
}
