// Video in the pages with the real media-server client against the media
// room (tests/media_room): chromium's fake camera and fake screen (headless
// chromium captures one), bots publishing a three-layer camera or a drawn
// screen share, and what the room saw and was asked.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openPage, peersMissing, shellPlan, startAll } from './harness.mjs';
import { channel, fullGuild, loggedInAs, member } from './fixtures/guild.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const roomDir = path.resolve(here, '../../tests/media_room');

const H = 'https://guilds.test';
const ME = '01HUSER000000000000000000M';
const BEA = '01HUSER000000000000000000B';
const CY = '01HUSER000000000000000000C';
const G1 = '01HGUILD00000000000000000A';
const T1 = '01HCHAN00000000000000000T1';
const V1 = '01HCHAN00000000000000000V1';
const ghost = (i) => `01HUSER00000000000000000G${String(i).padStart(2, '0')}`;
const GHOSTS = 29;

function roomMissing() {
  if (existsSync(path.join(roomDir, 'node_modules/werift'))) return null;
  if (process.env.CI) throw new Error('video room tests need tests/media_room/node_modules (scripts/setup)');
  return 'tests/media_room/node_modules (scripts/setup)';
}

const vs = (user_id) => ({ guild_id: G1, channel_id: V1, user_id, self_mute: false, self_deaf: false, server_mute: false, mic_error: false, rtt_ms: 12 });
const everyone = [ME, BEA, CY, ...Array.from({ length: GHOSTS }, (_, i) => ghost(i + 1))];
const guild = (inCall) =>
  fullGuild({
    id: G1,
    name: 'Night Owls',
    owner_id: BEA,
    channels: [channel(T1, G1, 'text', 'general', 0), channel(V1, G1, 'voice', 'Lounge', 1)],
    members: everyone.map((id, i) => member(id, G1, ['Me', 'Bea', 'Cy'][i] ?? `Guest ${i - 2}`, 'guilds.test')),
    voice_states: inCall.map(vs),
  });

const session = (room, token, n) => ({ relay_url: room.url, lk_token: token, session_id: `s${n}`, guild: { host: H, guild_id: G1 }, channel_id: V1 });

// Every peer connection the page makes and every track its screen captures
// gave, for the checks below.
function tap() {
  const pcs = (window.__pcs = []);
  const Base = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Base {
    constructor(...a) {
      super(...a);
      pcs.push(this);
    }
  };
  window.__shared = [];
  const md = navigator.mediaDevices;
  const gdm = md.getDisplayMedia.bind(md);
  md.getDisplayMedia = async (c) => {
    const s = await gdm(c);
    window.__shared.push(...s.getTracks());
    // the size the page is told when the capture starts
    window.__sharedAs = s.getVideoTracks()[0]?.getSettings() ?? null;
    return s;
  };
}

// The page's video senders as the browser holds them: the camera's layers
// and the share's one encoding.
const senders = (page) =>
  page.evaluate(() => {
    const out = {};
    for (const pc of window.__pcs)
      for (const s of pc.getSenders()) {
        if (s.track?.kind !== 'video' || pc.connectionState === 'closed') continue;
        const kind = s.track.contentHint === 'detail' ? 'screen' : 'camera';
        out[kind] = s.getParameters().encodings.map((e) => ({ rid: e.rid ?? null, maxBitrate: e.maxBitrate, maxFramerate: e.maxFramerate }));
      }
    return out;
  });

// What the page has decoded of others' video, and the size of the share it
// sends.
const received = (page) =>
  page.evaluate(async () => {
    let frames = 0;
    let inbound = 0;
    const sent = [];
    for (const pc of window.__pcs) {
      if (pc.connectionState === 'closed') continue;
      (await pc.getStats()).forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') {
          inbound += 1;
          frames += s.framesDecoded ?? 0;
        }
        if (s.type === 'outbound-rtp' && s.kind === 'video') sent.push({ rid: s.rid ?? null, width: s.frameWidth ?? 0, height: s.frameHeight ?? 0 });
      });
    }
    return { frames, inbound, sent };
  });

async function until(what, fn, { timeout = 45_000, state } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`timed out waiting for ${what}${state ? `: ${JSON.stringify(await state())}` : ''}`);
}

const skip = peersMissing() ?? roomMissing() ?? false;

describe('video with the real client against the media room', { skip }, () => {
  const env = {};
  before(async () => {
    const { startRoom } = await import('../../tests/media_room/start.mjs');
    env.room = await startRoom();
    Object.assign(
      env,
      await startAll({
        connect: [env.room.url, `http://127.0.0.1:${env.room.port}`],
        args: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', '--auto-select-desktop-capture-source=Entire screen', '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'],
      }),
    );
  });
  after(async () => {
    await env.close?.();
    await env.room?.close();
  });

  const participant = (identity) => env.room.participant(identity);
  const trackOf = (p, source) => p?.tracks.find((t) => t.source === source);
  const subTo = (p, from, source) => p?.subscriptions.find((s) => s.from === from && s.source === source);
  const bot = (identity, opts) => env.room.call('bots/add', { identity, room: V1, publish: false, ...opts });
  const botCall = async (identity, method, ...args) => (await env.room.call('bots/call', { identity, method, args })).value;

  // The pages joined to Lounge with the given bots already in it.
  async function inCall({ prefs, videoPrefs, viewport = { width: 1280, height: 800 }, deviceScaleFactor, grants = {}, others = [] } = {}) {
    const { room } = env;
    await room.call('reset', {});
    for (const o of others) {
      const b = await bot(o.identity, o);
      assert.equal(b.state, 'ready', JSON.stringify(b));
    }
    const storage = {};
    if (prefs) storage['vellum.prefs.v1'] = JSON.stringify(prefs);
    if (videoPrefs) storage['vellum.video.prefs'] = JSON.stringify(videoPrefs);
    const plan = shellPlan({
      storage,
      commands: { set_call_active: { value: null }, video_arm_capture: { value: null }, open_camera_settings: { value: { outcome: 'opened' } } },
      ops: {
        'app.status': { value: loggedInAs('me@guilds.test', H) },
        'guild.list': { value: [] },
        'voice.join': { value: session(room, await room.token(ME, V1, grants), 1) },
        'voice.rejoin': { value: session(room, await room.token(ME, V1, grants), 2) },
        'voice.leave': { value: null },
        'voice.set_state': { value: null },
        'voice.speaking': { value: null },
        'voice.rtt': { value: null },
        'host.rtt': { value: 30 },
      },
    });
    const context = await env.browser.newContext({ locale: 'en-GB', viewport, ...(deviceScaleFactor ? { deviceScaleFactor } : {}) });
    await context.grantPermissions(['microphone', 'camera']);
    await context.addInitScript(tap);
    const { page, errors } = await openPage({ browser: { newContext: async () => context }, server: env.server }, plan);
    await page.waitForSelector('[data-testid="guild-rail"]');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'core_call' && c.args.req.op === 'guild.list'));
    const inCallNow = [BEA, CY].filter((id) => others.some((o) => o.identity === id));
    await page.evaluate((ev) => window.__emit('core-event', ev), { type: 'guild.ready', host: H, user_id: ME, guilds: [guild(inCallNow)] });
    await page.locator('[data-voice-channel]').first().click();
    await page.waitForSelector('[data-testid="voice-panel"][data-phase="connected"]', { timeout: 45_000 });
    await page.evaluate((ev) => window.__emit('core-event', ev), { type: 'guild.ready', host: H, user_id: ME, guilds: [guild([...inCallNow, ME])] });
    await page.waitForSelector('[data-testid="video-controls"]');
    return { page, context, errors };
  }

  const tile = (page, identity, source) => page.locator(`[data-testid="video-tile"][data-key="${identity}:${source}"]`);

  it('the camera publishes three layers at the preset’s rates, as the room saw them and as its sender holds them', async () => {
    const { page, context } = await inCall();
    try {
      await page.getByTestId('video-camera').click();
      await page.waitForSelector('[data-testid="video-camera"][data-state="on"]', { timeout: 30_000 });
      const cam = await until('three layers arriving at the room', async () => {
        const t = trackOf(await participant(ME), 'camera');
        return t?.layers.every((l) => l.keyFrames > 0) ? t : null;
      }, { timeout: 90_000, state: async () => trackOf(await participant(ME), 'camera') });
      assert.deepEqual(
        cam.layers.map((l) => [l.rid, l.width, l.height, l.bitrate]),
        [
          ['q', 320, 180, 160_000],
          ['h', 640, 360, 450_000],
          ['f', 1280, 720, 1_700_000],
        ],
      );
      // a layer never runs over its rate (a fifth over for a window's burst)
      for (const l of cam.layers) assert.ok(l.rate <= l.bitrate * 1.2, JSON.stringify(l));
      assert.deepEqual(
        (await senders(page)).camera.map((e) => [e.rid, e.maxBitrate, e.maxFramerate]),
        [
          ['q', 160_000, 20],
          ['h', 450_000, 20],
          ['f', 1_700_000, 30],
        ],
      );
    } finally {
      await context.close();
    }
  });

  it('a screen share publishes within its plan and its sender reaches the plan’s maximum', async () => {
    const { page, context } = await inCall({ videoPrefs: { screenPreset: '1080p60', shareSound: true } });
    try {
      await page.getByTestId('video-screen').click();
      await page.waitForSelector('[data-testid="video-screen"][data-state="on"]', { timeout: 30_000 });
      // the plan for the size of the frames captured, fitted into the
      // preset's 3840 × 1080 box (chromium's fake screen first reports the
      // asked box, then sends 1920 × 1080: 6,727,000 bit/s, not the box's
      // 11,314,000)
      const cap = await page.evaluate(async () => {
        const track = window.__shared.find((t) => t.kind === 'video');
        const el = document.createElement('video');
        el.muted = true;
        el.srcObject = new MediaStream([track]);
        await el.play();
        const frame = await new Promise((r) => el.requestVideoFrameCallback((_, m) => r(m)));
        el.srcObject = null;
        return { width: frame.width, height: frame.height, frameRate: track.getSettings().frameRate, told: window.__sharedAs };
      });
      const k = Math.min(1, 3840 / cap.width, 1080 / cap.height);
      const even = (x) => 2 * Math.floor((x * k) / 2);
      const plan = { width: even(cap.width), height: even(cap.height) };
      const fps = Math.min(60, Math.round(cap.frameRate));
      plan.max = Math.min(16_000_000, Math.max(150_000, Math.round((4_000_000 * ((plan.width * plan.height * fps) / (1920 * 1080 * 30)) ** 0.75) / 1000) * 1000));
      await until('the share’s sender at the plan’s maximum', async () => (await senders(page)).screen?.[0]?.maxBitrate === plan.max, { timeout: 15_000, state: async () => ({ cap, plan, senders: await senders(page) }) });
      // the heavy-share notice only above 10 Mbit/s
      assert.equal(await page.locator('li[data-key="video.notice.heavy"]').count(), plan.max > 10_000_000 ? 1 : 0, JSON.stringify({ cap, plan }));
      const enc = (await senders(page)).screen;
      assert.equal(enc.length, 1, 'one layer');
      assert.equal(enc[0].maxFramerate, 60);
      const share = await until('the share at the room', async () => {
        const t = trackOf(await participant(ME), 'screen_share');
        return t?.layers[0].keyFrames > 0 ? t : null;
      });
      assert.equal(share.layers.length, 1);
      assert.ok(share.width <= plan.width && share.height <= plan.height, JSON.stringify({ share, plan }));
      const sent = (await received(page)).sent.filter((s) => s.rid === null);
      assert.ok(sent.length && sent.every((x) => x.width <= plan.width && x.height <= plan.height), JSON.stringify({ sent, plan }));
      // the room never saw it above its maximum (a fifth over for a burst)
      assert.ok(share.layers[0].rate <= plan.max * 1.2, JSON.stringify(share.layers[0]));
      // the share's sound goes with it
      assert.ok(trackOf(await participant(ME), 'screen_share_audio'), 'the computer’s sound is published');
    } finally {
      await context.close();
    }
  });

  it('with auto-watch off a bot’s share shows Watch, and the room sees no subscription until it is watched', async () => {
    const { page, context } = await inCall({ prefs: { autoWatchStreams: false }, others: [{ identity: CY, screen: '1280x720@15' }] });
    try {
      const t = tile(page, CY, 'screen_share');
      await t.locator('[data-testid="video-watch"]').waitFor({ timeout: 30_000 });
      await new Promise((r) => setTimeout(r, 1000));
      const me = await participant(ME);
      assert.equal(subTo(me, CY, 'screen_share')?.subscribed ?? false, false, JSON.stringify(me.subscriptions));
      assert.equal((await received(page)).frames, 0);
      await t.locator('[data-testid="video-watch"]').click();
      await until('the share subscribed and forwarded', async () => subTo(await participant(ME), CY, 'screen_share')?.forwarded > 0);
      await until('the share decoded in the page', async () => (await received(page)).frames > 0);
      await t.locator('video').waitFor();
    } finally {
      await context.close();
    }
  });

  it('a thumbnail asks for the lowest layer and the focused camera for the top one', async () => {
    const { page, context } = await inCall({ viewport: { width: 1920, height: 1080 }, others: [{ identity: BEA, camera: true }, { identity: CY, camera: true }] });
    try {
      await until('both cameras at their top layer', async () => {
        const [b, c] = [trackOf(await participant(BEA), 'camera'), trackOf(await participant(CY), 'camera')];
        return b?.layers[2].keyFrames > 0 && c?.layers[2].keyFrames > 0;
      }, { timeout: 90_000 });
      await tile(page, BEA, 'camera').waitFor();
      // the stage takes the whole main area; Bea focused, Cy a thumbnail
      await page.getByTestId('video-stage-hide-chat').click();
      await tile(page, BEA, 'camera').click({ position: { x: 40, y: 40 } });
      await page.waitForSelector(`[data-testid="video-tile"][data-key="${BEA}:camera"][data-focused="true"]`);
      const state = async () => ({ bea: subTo(await participant(ME), BEA, 'camera'), cy: subTo(await participant(ME), CY, 'camera') });
      const s = await until('the thumbnail on the lowest layer and the focused tile on the top one', async () => {
        const x = await state();
        return x.cy?.layer === 0 && x.bea?.layer === 2 ? x : null;
      }, { state });
      assert.equal(s.cy.askedLayer, 0);
      assert.equal(s.bea.askedLayer, 2);
      const small = s.cy.asked.at(-1);
      assert.ok(small.width > 0 && small.width <= 320, `the thumbnail asked a small size: ${JSON.stringify(s.cy.asked)}`);
    } finally {
      await context.close();
    }
  });

  it('a short reconnection gives the watched share back its watch and focus', async () => {
    const { page, context } = await inCall({ prefs: { autoWatchStreams: false }, others: [{ identity: CY, screen: '1280x720@15' }] });
    try {
      const t = tile(page, CY, 'screen_share');
      await t.locator('[data-testid="video-watch"]').click({ timeout: 30_000 });
      await t.locator('video').waitFor();
      await t.click({ position: { x: 40, y: 40 } });
      await page.waitForSelector(`[data-testid="video-tile"][data-key="${CY}:screen_share"][data-focused="true"]`);
      const before = await participant(ME);
      // the server asks for a full reconnection: every tile goes and comes back
      await env.room.call('reconnect', { identity: ME });
      await until('the page back in a new session', async () => {
        const p = await participant(ME);
        return p && p.sid !== before.sid && p.pc === 'connected';
      }, { timeout: 60_000 });
      await page.waitForSelector('[data-testid="voice-panel"][data-phase="connected"]', { timeout: 45_000 });
      await page.waitForSelector(`[data-testid="video-tile"][data-key="${CY}:screen_share"][data-focused="true"][data-watching="true"]`, { timeout: 30_000 });
      await until('the share subscribed again and forwarded', async () => subTo(await participant(ME), CY, 'screen_share')?.forwarded > 0);
    } finally {
      await context.close();
    }
  });

  it('a huge remote share zoomed on a dense screen asks no more than the 7680 × 4320 cap', async () => {
    const { page, context } = await inCall({ prefs: { autoWatchStreams: true }, deviceScaleFactor: 3, others: [{ identity: CY, screen: '4096x4096@2' }] });
    try {
      const t = tile(page, CY, 'screen_share');
      await t.locator('video').waitFor({ timeout: 30_000 });
      await page.getByTestId('video-stage-hide-chat').click();
      // zoomed in as far as the tile goes
      for (let i = 0; i < 12; i++) await t.press('+');
      await until('a size asked for the share', async () => subTo(await participant(ME), CY, 'screen_share')?.asked.some((a) => a.width > 0));
      await new Promise((r) => setTimeout(r, 1500));
      const asked = subTo(await participant(ME), CY, 'screen_share').asked;
      for (const a of asked) assert.ok(a.width <= 7680 && a.height <= 4320, JSON.stringify(asked));
      // focused, then full screen: the cap itself, never over it
      await t.click({ position: { x: 40, y: 40 } });
      await new Promise((r) => setTimeout(r, 1000));
      for (const a of subTo(await participant(ME), CY, 'screen_share').asked) assert.ok(a.width <= 7680 && a.height <= 4320, JSON.stringify(a));
    } finally {
      await context.close();
    }
  });

  it('thirty remote shares with auto-watch off: no subscription, nothing decoded', async () => {
    const { page, context } = await inCall({ prefs: { autoWatchStreams: false }, others: [{ identity: CY, screen: '1280x720@15' }] });
    try {
      for (let i = 1; i <= GHOSTS; i++) await env.room.call('ghosts/add', { identity: ghost(i), room: V1, tracks: [{ source: 'screen_share', width: 1920, height: 1080 }] });
      await until('thirty tiles with Watch', async () => (await page.locator('[data-testid="video-watch"]').count()) === GHOSTS + 1, { state: async () => page.locator('[data-testid="video-tile"]').count() });
      await new Promise((r) => setTimeout(r, 2000));
      const me = await participant(ME);
      assert.deepEqual(me.subscriptions.filter((s) => s.kind === 'video' && s.subscribed), []);
      assert.equal(me.requests.filter((r) => r.kind === 'subscription' && r.subscribe).length, 0);
      const got = await received(page);
      assert.equal(got.frames, 0, JSON.stringify(got));
    } finally {
      await context.close();
    }
  });

  it('a focused share in full screen that is unpublished leaves full screen and clears the focus', async () => {
    const { page, context } = await inCall({ prefs: { autoWatchStreams: true }, others: [{ identity: CY, screen: '1280x720@15' }] });
    try {
      const t = tile(page, CY, 'screen_share');
      await t.locator('video').waitFor({ timeout: 30_000 });
      await t.click({ position: { x: 40, y: 40 } });
      await page.waitForSelector(`[data-testid="video-tile"][data-key="${CY}:screen_share"][data-focused="true"]`);
      await t.getByTestId('video-fullscreen').click();
      await page.waitForFunction(() => document.fullscreenElement?.dataset.testid === 'video-stage', null, { timeout: 15_000 });
      await botCall(CY, 'screen', false);
      await until('full screen left', () => page.evaluate(() => document.fullscreenElement === null), { timeout: 15_000, state: () => page.evaluate(() => ({ full: document.fullscreenElement?.outerHTML.slice(0, 300) ?? null, layout: document.querySelector('[data-testid="video-stage"]')?.dataset.layout ?? null })) });
      await t.waitFor({ state: 'detached' });
      assert.equal(await page.locator('[data-testid="video-tile"][data-focused="true"]').count(), 0);
    } finally {
      await context.close();
    }
  });

  it('the publish right withdrawn mid-share stops the share with not_allowed and ends its tracks', async () => {
    const { page, context } = await inCall();
    try {
      await page.getByTestId('video-screen').click();
      await page.waitForSelector('[data-testid="video-screen"][data-state="on"]', { timeout: 30_000 });
      await until('the share at the room', async () => trackOf(await participant(ME), 'screen_share'));
      await env.room.call('rights', { identity: ME, canPublish: false });
      await page.waitForSelector('[data-testid="video-error"][data-code="not_allowed"]', { timeout: 15_000 });
      assert.equal(await page.getByTestId('video-screen').getAttribute('data-state'), 'off');
      await page.waitForFunction(() => window.__shared.length > 0 && window.__shared.every((t) => t.readyState === 'ended'), null, { timeout: 10_000 });
    } finally {
      await context.close();
    }
  });

  it('a share the room refuses leaves the camera running', async () => {
    const { page, context } = await inCall();
    try {
      await page.getByTestId('video-camera').click();
      await page.waitForSelector('[data-testid="video-camera"][data-state="on"]', { timeout: 30_000 });
      await env.room.call('refuse-publish', { source: 'screen_share' });
      await page.getByTestId('video-screen').click();
      await page.waitForSelector('[data-testid="video-error"]', { timeout: 30_000 });
      assert.equal(await page.getByTestId('video-screen').getAttribute('data-state'), 'off');
      assert.equal(await page.getByTestId('video-camera').getAttribute('data-state'), 'on');
      await page.waitForFunction(() => window.__shared.every((t) => t.readyState === 'ended'), null, { timeout: 10_000 });
      const before = trackOf(await participant(ME), 'camera').packets;
      await until('the camera still sending', async () => trackOf(await participant(ME), 'camera').packets > before + 20);
    } finally {
      await context.close();
    }
  });
});
