// The real media-server client in the pages against the media room
// (tests/media_room), with chromium's fake microphone playing speech over
// noise, and a bot on the other side.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { coreOps, calls, openPage, peersMissing, shellPlan, startAll } from './harness.mjs';
import { channel, fullGuild, loggedInAs, member } from './fixtures/guild.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const roomDir = path.resolve(here, '../../tests/media_room');

const H = 'https://guilds.test';
const ME = '01HUSER000000000000000000M';
const BEA = '01HUSER000000000000000000B';
const G1 = '01HGUILD00000000000000000A';
const T1 = '01HCHAN00000000000000000T1';
const V1 = '01HCHAN00000000000000000V1';

async function roomMissing() {
  const missing = [];
  if (!existsSync(path.join(roomDir, 'node_modules/werift'))) missing.push('tests/media_room/node_modules (scripts/setup)');
  const { fixtureTools } = await import('../../tests/media_room/speech.mjs');
  missing.push(...fixtureTools());
  if (missing.length && process.env.CI) throw new Error(`media room tests need ${missing.join(', ')}`);
  return missing.length ? missing.join(', ') : null;
}

const guild = () =>
  fullGuild({
    id: G1,
    name: 'Night Owls',
    owner_id: BEA,
    channels: [channel(T1, G1, 'text', 'general', 0), channel(V1, G1, 'voice', 'Lounge', 1)],
    members: [member(ME, G1, 'Me', 'guilds.test'), member(BEA, G1, 'Bea', 'guilds.test')],
    voice_states: [{ guild_id: G1, channel_id: V1, user_id: BEA, self_mute: false, self_deaf: false, server_mute: false, mic_error: false, rtt_ms: 12 }],
  });

const session = (room, token, n) => ({ relay_url: room.url, lk_token: token, session_id: `s${n}`, guild: { host: H, guild_id: G1 }, channel_id: V1 });

async function openVoice(env, room, { init } = {}) {
  const plan = shellPlan({
    commands: { set_call_active: { value: null }, open_mic_settings: { value: { outcome: 'opened' } } },
    ops: {
      'app.status': { value: loggedInAs('me@guilds.test', H) },
      'guild.list': { value: [] },
      'voice.join': { value: session(room, await room.token(ME, V1), 1) },
      'voice.rejoin': { value: session(room, await room.token(ME, V1), 2) },
      'voice.leave': { value: null },
      'voice.set_state': { value: null },
      'voice.speaking': { value: null },
      'voice.rtt': { value: null },
      'host.rtt': { value: 30 },
    },
  });
  const context = await env.browser.newContext({ locale: 'en-GB', viewport: { width: 1280, height: 800 } });
  await context.grantPermissions(['microphone']);
  if (init) await context.addInitScript(init);
  const { page, errors } = await openPage({ browser: { newContext: async () => context }, server: env.server }, plan);
  const logs = [];
  page.on('console', (m) => logs.push(m.text().slice(0, 200)));
  await page.waitForSelector('[data-testid="guild-rail"]');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'core_call' && c.args.req.op === 'guild.list'));
  await page.evaluate((ev) => window.__emit('core-event', ev), { type: 'guild.ready', host: H, user_id: ME, guilds: [guild()] });
  await page.waitForSelector('[aria-label="Join Lounge (one person)"]');
  // every phase and status the panel shows, in order
  await page.evaluate(() => {
    window.__seen = [];
    const note = () => {
      const panel = document.querySelector('[data-testid="voice-panel"]');
      const status = panel?.querySelector('[role="status"]')?.textContent ?? null;
      const key = panel ? `${panel.dataset.phase}|${status}` : 'none';
      if (window.__seen.at(-1) !== key) window.__seen.push(key);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  return { page, context, errors, logs };
}

const waitPhase = (page, phase, timeout = 30_000) => page.waitForFunction((p) => document.querySelector('[data-testid="voice-panel"]')?.dataset.phase === p, phase, { timeout });

// Whether the page plays sound from `identity`: the peak of its audio
// element's stream, measured in the page, rises above silence.
async function hears(page, identity, { timeout = 15_000 } = {}) {
  return page.evaluate(
    async ({ identity, timeout }) => {
      const deadline = performance.now() + timeout;
      let el = null;
      while (!el && performance.now() < deadline) {
        el = document.querySelector(`audio[data-identity="${identity}"]`);
        if (!el) await new Promise((r) => setTimeout(r, 50));
      }
      if (!el || !el.srcObject) return { heard: false, why: 'no audio element' };
      const ctx = new AudioContext();
      await ctx.resume();
      const analyser = ctx.createAnalyser();
      analyser.fftSize = 2048;
      ctx.createMediaStreamSource(el.srcObject).connect(analyser);
      const buf = new Float32Array(analyser.fftSize);
      let peak = 0;
      while (performance.now() < deadline) {
        analyser.getFloatTimeDomainData(buf);
        for (const v of buf) peak = Math.max(peak, Math.abs(v));
        if (peak > 0.02) break;
        await new Promise((r) => setTimeout(r, 50));
      }
      await ctx.close();
      return { heard: peak > 0.02, peak };
    },
    { identity, timeout },
  );
}

async function until(what, fn, timeout = 20_000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

const SECRET = 'media-room-test-secret';

const micOf = (p) => p?.tracks.find((t) => t.source === 'microphone');
const subTo = (p, from) => p?.subscriptions.find((s) => s.from === from && s.source === 'microphone');

// The page's microphone chains as they start: each chain's audio context
// (made without an output device at interactive latency; the level taps'
// one has no output either, but is woken in larger blocks), each noise engine with whether
// it said it was ready, and each microphone track captured. `__hold()` keeps the chains' contexts
// suspended from then on, as a browser that will not run them does.
const WATCH_CHAINS = () => {
  const RealContext = window.AudioContext;
  window.__chainContexts = [];
  window.AudioContext = class extends RealContext {
    constructor(o) {
      super(o);
      if (o?.sinkId && typeof o.sinkId === 'object' && o.latencyHint === 'interactive') window.__chainContexts.push(this);
    }
  };
  const resume = RealContext.prototype.resume;
  RealContext.prototype.resume = function () {
    return this.__held ? Promise.resolve() : resume.call(this);
  };
  window.__hold = () => {
    for (const c of window.__chainContexts) {
      c.__held = true;
      void c.suspend();
    }
  };
  window.__mics = [];
  const md = navigator.mediaDevices;
  const gum = md.getUserMedia.bind(md);
  md.getUserMedia = async (c) => {
    const m = await gum(c);
    window.__mics.push(...m.getAudioTracks());
    return m;
  };
  const RealNode = window.AudioWorkletNode;
  window.__engines = [];
  window.AudioWorkletNode = class extends RealNode {
    constructor(ctx, name, o) {
      super(ctx, name, o);
      if (name !== 'brindle-rnnoise') return;
      const e = { ready: false, node: this };
      window.__engines.push(e);
      this.port.addEventListener('message', (m) => {
        if (m.data?.t === 'ready') e.ready = true;
      });
    }
  };
};

// The longest run of received steps quieter than `floorDb` (digital
// silence reads null), in ms, with where it started.
function longestQuiet(steps, floorDb) {
  let best = { ms: 0, from: null };
  let from = null;
  for (const s of steps) {
    const quiet = s.db === null || s.db < floorDb;
    if (quiet && from === null) from = s.at;
    if (!quiet) from = null;
    if (from !== null && s.at - from > best.ms) best = { ms: s.at - from, from };
  }
  return best;
}

// Below any sound of the fake microphone through the browser's
// suppression; the Strong engine reaches it only in the pauses between
// words, a cut chain (decoded digital zeros read near -110) throughout.
const SILENT_DB = -85;

const skip = peersMissing() ?? (await roomMissing()) ?? false;

describe('voice with the real client against the media room', { skip }, () => {
  const env = {};
  let fixtureDir;
  before(async () => {
    const { speechFixture } = await import('../../tests/media_room/speech.mjs');
    const { startRoom } = await import('../../tests/media_room/start.mjs');
    const audio = speechFixture();
    fixtureDir = path.dirname(audio);
    const room = await startRoom({ env: { MEDIA_ROOM_FAKE_AUDIO: audio, MEDIA_ROOM_SECRET: SECRET } });
    env.room = room;
    Object.assign(
      env,
      await startAll({
        connect: [room.url, `http://127.0.0.1:${room.port}`],
        args: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${audio}`, '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'],
      }),
    );
  });
  after(async () => {
    await env.close?.();
    await env.room?.close();
    if (fixtureDir) rmSync(fixtureDir, { recursive: true, force: true });
  });

  async function joined({ init } = {}) {
    const { room } = env;
    await room.call('reset', {});
    const bot = await room.call('bots/add', { identity: BEA, room: V1 });
    assert.equal(bot.state, 'ready', JSON.stringify(bot));
    const opened = await openVoice(env, room, { init });
    await opened.page.click('[aria-label="Join Lounge (one person)"]');
    try {
      await waitPhase(opened.page, 'connected');
    } catch (e) {
      const seen = await opened.page.evaluate(() => window.__seen);
      throw new Error(`not connected: ${seen.join(' / ')}; room: ${JSON.stringify((await room.state()).rooms)}`, { cause: e });
    }
    return opened;
  }

  it('joins, hears the bot, publishes the microphone, and deafening stops the bot reaching the page', async () => {
    const { room } = env;
    const { page, context, errors } = await joined();
    assert.equal((await hears(page, BEA)).heard, true);
    // shown speaking by the level her received microphone has
    await page.waitForSelector(`[data-testid="voice-participant"][data-ctx-user-id="${BEA}"][data-speaking="true"]`, { timeout: 15_000 });
    const me = await until('the page publishing', async () => {
      const p = await room.participant(ME);
      return micOf(p)?.packets > 0 ? p : null;
    });
    assert.equal(micOf(me).muted, false);
    // the join asked for nothing on its own: each subscription is the page's
    assert.equal(me.requests.find((r) => r.kind === 'join').autoSubscribe, false);
    assert.ok(subTo(me, BEA).subscribed);

    await page.click('[data-testid="voice-deafen"]');
    await until('the page unsubscribed', async () => subTo(await room.participant(ME), BEA)?.subscribed === false);
    const muted = await until('the page muted', async () => {
      const p = await room.participant(ME);
      return micOf(p)?.muted ? p : null;
    });
    assert.ok(muted.requests.some((r) => r.kind === 'mute' && r.muted === true));
    const frozen = subTo(muted, BEA).forwarded;
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(subTo(await room.participant(ME), BEA).forwarded, frozen, 'nothing is forwarded to a deafened page');

    await page.click('[data-testid="voice-deafen"]');
    await until('the page subscribed again', async () => subTo(await room.participant(ME), BEA)?.subscribed === true);
    assert.equal((await hears(page, BEA)).heard, true);
    assert.equal(micOf(await room.participant(ME)).muted, false, 'undeafening restores the microphone');
    assert.deepEqual(errors, []);
    await context.close();
  });

  // The speaking levels come from the sound itself: with every statistics
  // report empty (a report per tick held native memory for minutes) the
  // bot is still shown speaking and this user's own speech is reported.
  it('speaking is measured on both sides with no statistics reports to read', async () => {
    const { page, context, errors } = await joined({
      init: () => {
        window.__reports = 0;
        for (const C of [RTCPeerConnection, RTCRtpSender, RTCRtpReceiver]) {
          C.prototype.getStats = function () {
            window.__reports++;
            return Promise.resolve(new Map());
          };
        }
      },
    });
    await page.waitForSelector(`[data-testid="voice-participant"][data-ctx-user-id="${BEA}"][data-speaking="true"]`, { timeout: 15_000 });
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'core_call' && c.args.req.op === 'voice.speaking' && c.args.req.on === true), null, { timeout: 15_000 });
    assert.ok(await page.evaluate(() => window.__reports > 0), 'the reports were asked for and came back empty');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('a server mute takes the publish right: the panel says so and the microphone stops', async () => {
    const { room } = env;
    const { page, context } = await joined();
    await until('the page publishing', async () => micOf(await room.participant(ME))?.packets > 0);
    await room.call('rights', { identity: ME, canPublish: false });
    await page.waitForSelector('.voice-server-muted');
    await until('the microphone unpublished', async () => !micOf(await room.participant(ME)));
    // the right given back: the page publishes again
    await room.call('rights', { identity: ME, canPublish: true });
    await page.waitForSelector('.voice-server-muted', { state: 'detached' });
    await until('the page publishing again', async () => micOf(await room.participant(ME))?.packets > 0);
    await context.close();
  });

  it('dropped signalling shows "Reconnecting to voice…" and comes back on the same session', async () => {
    const { room } = env;
    const { page, context, logs } = await joined();
    const before = await until('the page publishing', async () => {
      const p = await room.participant(ME);
      return micOf(p)?.packets > 0 ? p : null;
    });
    await room.call('drop-signal', { identity: ME });
    await until('the signalling resumed', async () => (await room.participant(ME))?.requests.some((r) => r.kind === 'resume'));
    await until('the panel back to connected', () => page.evaluate(() => window.__seen.at(-1)?.startsWith('connected|Voice connected')));
    const seen = await page.evaluate(() => window.__seen);
    assert.ok(seen.some((s) => s.endsWith('|Reconnecting to voice…')), seen.join(' / '));
    const now = await room.participant(ME);
    assert.equal(now.sid, before.sid, `resumed, not joined again: ${logs.join('\n')}`);
    assert.equal(coreOps(await calls(page), 'voice.rejoin').length, 0);
    assert.equal((await hears(page, BEA)).heard, true);
    await context.close();
  });

  it('dropped peer connections recover through voice.rejoin and a new session', async () => {
    const { room } = env;
    const { page, context } = await joined();
    const before = await until('the page publishing', async () => {
      const p = await room.participant(ME);
      return micOf(p)?.packets > 0 ? p : null;
    });
    await room.call('drop-pc', { identity: ME });
    const t0 = Date.now();
    await until('voice.rejoin asked', async () => coreOps(await calls(page), 'voice.rejoin').length > 0, 40_000);
    try {
      await waitPhase(page, "connected", 40_000);
    } catch (e) {
      throw new Error(`not back: ${(await page.evaluate(() => window.__seen)).join(" / ")} after ${Date.now() - t0} ms; ops ${JSON.stringify(coreOps(await calls(page), "voice.rejoin").length)}`, { cause: e });
    }
    const now = await until('a new session in the room', async () => {
      const p = await room.participant(ME);
      return p && p.sid !== before.sid && p.pc === 'connected' ? p : null;
    });
    assert.ok(now);
    assert.equal((await hears(page, BEA)).heard, true);
    await context.close();
  });

  // The settings chain on the fake microphone's speech over noise: the mic
  // test's two takes (raw and through the Strong chain), as played back.
  // Each take comes through a media stream source node of its own, and each
  // such node buffers the track by its own amount, so the takes are not
  // sample-aligned: their noise floors are compared, each on its own.
  it('the Strong chain: the noise-only stretches of the processed take at least 6 dB below the raw take\'s', async () => {
    const { room } = env;
    await room.call('reset', {});
    const { page, context } = await openVoice(env, room);
    await page.click('[aria-label="User settings"]');
    await page.getByRole('button', { name: 'Voice', exact: true }).click();
    await page.click('input[name="voice-noise"][value="rnnoise"]');
    await page.waitForFunction(() => /Added latency: 19 ms/.test(document.querySelector('[data-testid="voice-meter"]')?.textContent ?? ''), null, { timeout: 20_000 });
    await page.click('[data-testid="voice-mictest"] button');
    await page.waitForSelector('.voice-mictest-play button, [data-testid="voice-mictest"] [role="alert"]', { timeout: 20_000 });
    assert.equal(await page.locator('.voice-mictest-play button').count(), 2, await page.textContent('[data-testid="voice-mictest"]'));
    await page.evaluate(() => {
      window.__takes = [];
      const copy = AudioBuffer.prototype.copyToChannel;
      AudioBuffer.prototype.copyToChannel = function (src, ...rest) {
        window.__takes.push(Float32Array.from(src));
        return copy.call(this, src, ...rest);
      };
    });
    const play = page.locator('.voice-mictest-play button');
    await play.nth(0).click();
    await page.waitForFunction(() => window.__takes.length === 1);
    await play.nth(1).click();
    await page.waitForFunction(() => window.__takes.length === 2);
    const got = await page.evaluate(() => {
      // the mean power of the quietest tenth of 10 ms windows: the pauses
      // between the words, where only the noise is
      const floor = (x) => {
        const W = 480;
        const p = [];
        for (let at = 0; at + W <= x.length; at += W) {
          let e = 0;
          for (let i = at; i < at + W; i++) e += x[i] * x[i];
          if (e > 0) p.push(e / W);
        }
        p.sort((a, b) => a - b);
        const q = p.slice(0, Math.max(1, Math.floor(p.length / 10)));
        return { power: q.reduce((n, v) => n + v, 0) / q.length, windows: p.length };
      };
      const [raw, proc] = window.__takes.map(floor);
      return { raw, proc, lengths: window.__takes.map((t) => t.length), lowerDb: 10 * Math.log10(raw.power / proc.power) };
    });
    assert.deepEqual(got.lengths, [240_000, 240_000]);
    // both takes hold sound nearly throughout: not a silent chain
    assert.ok(got.raw.windows > 450 && got.proc.windows > 450, JSON.stringify(got));
    assert.ok(got.raw.power > 1e-5, `the raw take's pauses hold the noise: ${JSON.stringify(got)}`);
    assert.ok(got.lowerDb >= 6, JSON.stringify(got));
    await context.close();
  });

  // A bot in the room listens to the page while its noise mode changes.
  async function listenedCall(init) {
    const { room } = env;
    await room.call('reset', {});
    const bot = await room.call('bots/add', { identity: BEA, room: V1, subscribe: true });
    assert.equal(bot.state, 'ready', JSON.stringify(bot));
    const opened = await openVoice(env, room, { init });
    await opened.page.click('[aria-label="Join Lounge (one person)"]');
    await waitPhase(opened.page, 'connected');
    await room.call('bots/call', { identity: BEA, method: 'listen', args: [ME] });
    const levels = async (since) => (await room.call('bots/call', { identity: BEA, method: 'levels', args: [ME, since] })).value;
    const start = Date.now();
    await until('the bot hearing the page', async () => (await levels(start)).some((s) => s.db !== null && s.db > -60), 30_000);
    return { ...opened, levels };
  }

  const chooseMode = async (page, name) => {
    await page.click('[data-testid="voice-mute"]', { button: 'right' });
    await page.waitForSelector('[data-testid="voice-quick"]');
    await page.getByRole('menuitemradio', { name, exact: true }).click();
  };

  it('Standard → Strong during a call: the room never stops hearing the page', async () => {
    const { page, context, levels, errors } = await listenedCall(WATCH_CHAINS);
    const before = Date.now();
    await new Promise((r) => setTimeout(r, 2000));
    const clicked = Date.now();
    await chooseMode(page, 'Strong');
    await page.waitForFunction(() => window.__engines.some((e) => e.ready), null, { timeout: 20_000 });
    const ready = Date.now();
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('vellum.prefs.v1'))).noiseMode, 'rnnoise');
    // the processed sound, cross-faded in, keeps going; the engine's own
    // pauses (it takes the noise between words away) are the yardstick
    await new Promise((r) => setTimeout(r, 7000));
    const steps = await levels(before);
    const through = steps.filter((s) => s.at >= clicked - 200 && s.at <= ready + 1000);
    const steady = steps.filter((s) => s.at > ready + 1000);
    const gap = longestQuiet(through, SILENT_DB);
    const pauses = longestQuiet(steady, SILENT_DB);
    const summary = JSON.stringify({ clickedToReadyMs: ready - clicked, gap, pauses, steps: through.length });
    assert.ok(through.length > 40 && steady.length > 200, summary);
    assert.ok(gap.ms < Math.max(300, pauses.ms + 150), `a silence at the room through the switch: ${summary}`);
    assert.ok(steady.some((s) => s.db !== null && s.db > -40), `the engine's sound reaches the room: ${summary}`);
    assert.equal(await page.evaluate(() => window.__chainContexts.length), 1, 'the call took one chain');
    assert.deepEqual(errors, []);
    await context.close();
  });

  // Which node feeds which, as the page's own calls to connect and
  // disconnect left them.
  const WATCH_EDGES = () => {
    const edges = (window.__edges = new Map());
    const connect = AudioNode.prototype.connect;
    const disconnect = AudioNode.prototype.disconnect;
    AudioNode.prototype.connect = function (to, ...rest) {
      if (to instanceof AudioNode) {
        if (!edges.has(this)) edges.set(this, new Set());
        edges.get(this).add(to);
      }
      return connect.call(this, to, ...rest);
    };
    AudioNode.prototype.disconnect = function (to, ...rest) {
      if (to instanceof AudioNode) edges.get(this)?.delete(to);
      else edges.delete(this);
      return disconnect.call(this, to, ...rest);
    };
    window.__feeds = (node) => [...edges].filter(([, outs]) => outs.has(node)).length;
  };

  // What the overload detector is told by the engine: two windows of
  // statistics busier than the audio they cover.
  const overload = (page) =>
    page.evaluate(() => {
      const port = window.__engines.find((e) => e.ready).node.port;
      for (let i = 0; i < 2; i++) port.dispatchEvent(new MessageEvent('message', { data: { t: 'stats', busyMs: 1900, audioMs: 2000, wallMs: 2000 } }));
    });

  it('an overloaded Strong call falls back to Standard: the browser\'s suppression on the captured microphone, the engine let go, nothing else captured', async () => {
    const init = `localStorage.setItem('vellum.prefs.v1', ${JSON.stringify(JSON.stringify({ noiseMode: 'rnnoise' }))}); (${WATCH_CHAINS})(); (${WATCH_EDGES})();`;
    const { page, context, levels, errors } = await listenedCall(init);
    await page.waitForFunction(() => window.__engines.some((e) => e.ready), null, { timeout: 20_000 });
    const before = await page.evaluate(() => window.__mics.filter((t) => t.readyState === 'live').map((t) => t.getSettings().noiseSuppression));
    assert.deepEqual(before, [false], 'Strong captures without the browser\'s suppression');
    await overload(page);
    await page.waitForSelector('[data-testid="toast"][data-key="voice.noise.toast.overload"]', { timeout: 10_000 });
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('vellum.prefs.v1'))).noiseMode, 'standard');
    let seen = null;
    const got = await until(
      'the browser\'s suppression on the microphone',
      async () => {
        const g = await page.evaluate(() => ({
          live: window.__mics.filter((t) => t.readyState === 'live').map((t) => t.getSettings().noiseSuppression),
          // what still feeds each engine the call made
          engineInputs: window.__engines.map((e) => window.__feeds(e.node)),
          engineOutputs: window.__engines.map((e) => window.__edges.get(e.node)?.size ?? 0),
          contexts: window.__chainContexts.map((c) => c.state),
        }));
        seen = g;
        return g.live.length === 1 && g.live[0] === true && g.engineInputs.every((n) => n === 0) ? g : null;
      },
      10_000,
    ).catch(() => assert.fail(`after the fallback: ${JSON.stringify(seen)}`));
    // one capture live, with the browser's suppression; the engine neither
    // fed nor feeding anything; the chain's one context still running
    assert.deepEqual(got.engineOutputs, [0]);
    assert.deepEqual(got.contexts, ['running']);
    const since = Date.now();
    assert.ok(await until('the room hearing the page after the fallback', async () => (await levels(since)).filter((s) => s.db !== null && s.db > -60).length >= 5, 15_000));
    await waitPhase(page, 'connected');
    assert.deepEqual(errors, []);
    await context.close();
  });

  // Strong, and Standard with a preset (a chain without an engine): a
  // context kept suspended stalls the chain, and the call goes on with the
  // browser's own noise suppression.
  const stalls = [
    { name: 'the Strong mode', prefs: { noiseMode: 'rnnoise' }, toast: 'The Strong mode stopped: noise suppression is back to Standard.', mode: 'standard' },
    { name: 'a preset without an engine', prefs: { noiseMode: 'standard', enhancePreset: 'clear' }, toast: null, mode: 'standard' },
  ];
  for (const c of stalls) {
    it(`${c.name}: a chain whose context stays suspended is stalled, and the room hears the page again`, async () => {
      const init = `localStorage.setItem('vellum.prefs.v1', ${JSON.stringify(JSON.stringify(c.prefs))}); (${WATCH_CHAINS})();`;
      const { page, context, levels } = await listenedCall(init);
      assert.equal(await page.evaluate(() => window.__chainContexts.length), 1, 'the call runs its microphone through a chain');
      const held = Date.now();
      await page.evaluate(() => window.__hold());
      if (c.toast) {
        const toast = await page.waitForSelector('[data-testid="toast"][data-key="voice.noise.toast.stopped"]', { timeout: 15_000 });
        assert.match(await toast.textContent(), new RegExp(c.toast.replace(/[.]/g, '\\.')));
      }
      // the suspended chain sends silence until the browser's suppression takes over
      const back = await until(
        'the room hearing the page again',
        async () => {
          const after = (await levels(held + 1500)).filter((s) => s.db !== null && s.db > -60);
          return after.length >= 5 ? after : null;
        },
        20_000,
      );
      assert.ok(back);
      assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('vellum.prefs.v1'))).noiseMode, c.mode);
      // the browser's own suppression is on the live microphone, and the
      // held chain is the only one there was
      const got = await page.evaluate(() => ({
        live: window.__mics.filter((t) => t.readyState === 'live').map((t) => t.getSettings().noiseSuppression),
        contexts: window.__chainContexts.map((x) => x.state),
      }));
      assert.deepEqual(got.live.slice(-1), [true], JSON.stringify(got));
      assert.equal(got.contexts.length, 1, JSON.stringify(got));
      await waitPhase(page, 'connected');
      await context.close();
    });
  }

  it('the validate endpoint answers for each kind of token', async () => {
    const { mintToken } = await import('../../tests/media_room/token.mjs');
    const { room } = env;
    await room.call('reset', {});
    const nowS = Math.floor(Date.now() / 1000);
    const good = mintToken(SECRET, { identity: ME, room: V1 });
    const [head, body] = good.split('.');
    const cases = [
      { name: 'a good token', token: good, status: 200 },
      { name: 'another secret', token: mintToken('not-the-secret', { identity: ME, room: V1 }), status: 401 },
      { name: 'expired', token: mintToken(SECRET, { identity: ME, room: V1, ttlS: 10, nowS: nowS - 60 }), status: 401 },
      { name: 'no join right', token: mintToken(SECRET, { identity: ME, room: V1, grants: { roomJoin: false } }), status: 403 },
      { name: 'no room', token: mintToken(SECRET, { identity: ME, room: '' }), status: 403 },
      { name: 'no identity', token: mintToken(SECRET, { identity: '', room: V1 }), status: 401 },
      { name: 'a changed claim', token: `${head}.${Buffer.from(JSON.stringify({ sub: 'someone-else', video: { room: V1, roomJoin: true } })).toString('base64url')}.${good.split('.')[2]}`, status: 401 },
      { name: 'not a token', token: 'abc', status: 401 },
      { name: 'alg none', token: `${Buffer.from('{"alg":"none"}').toString('base64url')}.${body}.`, status: 401 },
    ];
    for (const c of cases) {
      const res = await fetch(`http://127.0.0.1:${room.port}/rtc/v1/validate?access_token=${encodeURIComponent(c.token)}`);
      assert.equal(res.status, c.status, c.name);
    }
  });

  const refusals = [
    { name: 'a refused join (403)', status: 403 },
    { name: 'a token the room does not accept (401)', status: 401 },
  ];
  for (const r of refusals) {
    it(`${r.name} ends in voice_refused`, async () => {
      const { room } = env;
      await room.call('reset', {});
      await room.call('refuse', { status: r.status, message: 'not today' });
      const { page, context } = await openVoice(env, room);
      await page.click('[aria-label="Join Lounge (one person)"]');
      await page.waitForSelector('[data-testid="voice-error"][data-code="voice_refused"]', { timeout: 30_000 });
      assert.equal((await room.state()).rooms.length, 0, 'nobody joined');
      await room.call('refuse', {});
      await context.close();
    });
  }
});
