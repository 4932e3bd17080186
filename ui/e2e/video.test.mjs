import { it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, describeInChromium, openPage, shellPlan, shotPath } from './harness.mjs';
import { channel, fullGuild, loggedInAs, member } from './fixtures/guild.mjs';
import { callOps, scriptedClient } from './fixtures/scripted.mjs';

const H = 'https://guilds.test';
const ME = '01HUSER000000000000000000M';
const BEA = '01HUSER000000000000000000B';
const CY = '01HUSER000000000000000000C';
const G1 = '01HGUILD00000000000000000A';
const T1 = '01HCHAN00000000000000000T1';
const V1 = '01HCHAN00000000000000000V1';

const vs = (user_id, extra = {}) => ({ guild_id: G1, channel_id: V1, user_id, self_mute: false, self_deaf: false, server_mute: false, mic_error: false, rtt_ms: 12, ...extra });

const guild = (voice_states = []) =>
  fullGuild({
    id: G1,
    name: 'Night Owls',
    owner_id: BEA,
    channels: [channel(T1, G1, 'text', 'general', 0), channel(V1, G1, 'voice', 'Lounge', 1)],
    members: [member(ME, G1, 'Me', 'guilds.test'), member(BEA, G1, 'Bea', 'guilds.test'), member(CY, G1, 'Cy', 'guilds.test')],
    voice_states,
  });

const session = (n = 1) => ({ relay_url: `ws://127.0.0.1:9/lk${n}`, lk_token: `tok${n}`, session_id: `s${n}`, guild: { host: H, guild_id: G1 }, channel_id: V1 });

// Capture as the tests play it: a canvas picture for every camera and screen,
// failures by name from window.__video.gum / .gdm (one per request), the
// requests' constraints kept, and the media capabilities as a test sets them.
function captureStubs() {
  const V = (window.__video ??= {});
  V.gum ??= [];
  V.gdm ??= [];
  V.gumCalls = [];
  V.cameras ??= [
    { deviceId: 'cam-a', label: 'Front camera' },
    { deviceId: 'cam-b', label: 'Desk camera' },
  ];
  const picture = (w, h) => {
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    const g = c.getContext('2d');
    let n = 0;
    setInterval(() => {
      g.fillStyle = `hsl(${(n += 5) % 360} 40% 40%)`;
      g.fillRect(0, 0, w, h);
    }, 100);
    return c.captureStream(15);
  };
  const md = navigator.mediaDevices;
  const pending = (queue) => {
    const f = queue.length ? queue.shift() : null;
    if (f === 'hang') return new Promise(() => {});
    if (f && typeof f === 'object' && f.waitFor) return new Promise((resolve) => (V[f.waitFor] = resolve));
    if (f) return Promise.reject(new DOMException('refused', f));
    return null;
  };
  const real = md.getUserMedia.bind(md);
  md.getUserMedia = async (c) => {
    // the microphone is the voice tests' business
    if (!c?.video) return real(c);
    V.gumCalls.push(JSON.parse(JSON.stringify(c)));
    const p = pending(V.gum);
    if (p) await p;
    const stream = picture(640, 360);
    (V.streams ??= []).push(stream);
    return stream;
  };
  md.getDisplayMedia = async () => {
    const p = pending(V.gdm);
    if (p) await p;
    return picture(320, 180);
  };
  const devices = md.enumerateDevices.bind(md);
  md.enumerateDevices = async () => [...(await devices()).filter((d) => d.kind !== 'videoinput'), ...V.cameras.map((c) => ({ kind: 'videoinput', groupId: 'g', toJSON() {}, ...c }))];
  if (V.encodingInfo) navigator.mediaCapabilities.encodingInfo = async () => ({ ...V.encodingInfo });
}

async function openVideo(env, { ops = {}, storage, video = {}, viewport, voiceStates = [vs(BEA)] } = {}) {
  const plan = shellPlan({
    storage,
    commands: { set_call_active: { value: null }, open_mic_settings: { value: { outcome: 'opened' } }, open_camera_settings: { value: { outcome: 'opened' } }, video_arm_capture: { value: null } },
    ops: { ...callOps(loggedInAs('me@guilds.test', H), session), ...ops },
  });
  const context = await env.browser.newContext({ locale: 'en-GB', viewport: viewport ?? { width: 1280, height: 800 } });
  await context.route(/\/assets\/livekit-[\w-]+\.js$/, (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: scriptedClient(ME) }));
  await context.grantPermissions(['microphone', 'camera']);
  await context.addInitScript((v) => (window.__video = v), video);
  await context.addInitScript(captureStubs);
  const { page, errors } = await openPage({ browser: { newContext: async () => context }, server: env.server }, plan);
  await page.waitForSelector('[data-testid="guild-rail"]');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'core_call' && c.args.req.op === 'guild.list'));
  await page.evaluate((ev) => window.__emit('core-event', ev), { type: 'guild.ready', host: H, user_id: ME, guilds: [guild(voiceStates)] });
  return { page, context, errors };
}

// Joins Lounge and waits until the video controls show.
async function join(page, others = [vs(BEA)]) {
  await page.locator('[data-voice-channel]').first().click();
  await page.waitForSelector('[data-testid="voice-panel"][data-phase="connected"]');
  await page.evaluate((ev) => window.__emit('core-event', ev), { type: 'guild.ready', host: H, user_id: ME, guilds: [guild([...others, vs(ME)])] });
  await page.waitForSelector('[data-testid="video-controls"]');
}

// Every control (or focusable element) inside a button or a link, by its
// outer HTML's start.
const nestedControls = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll(':is(button, a[href]) :is(button, a[href], input, select, textarea, [tabindex], [role="button"], [role="link"])')].map((el) => el.outerHTML.slice(0, 120)),
  );
const videoCalls = (page) => page.evaluate(() => window.__video.calls.slice());
const arms = async (page) => (await calls(page, (c) => c.cmd === 'video_arm_capture')).map((c) => c.args.kind);
const emitVideo = (page, ev) => page.evaluate((e) => window.__video.videos.at(-1).emit(e), ev);
const setRemote = (page, remote) =>
  page.evaluate((r) => {
    window.__video.remote = r;
    window.__video.videos.at(-1).emit({ type: 'changed' });
  }, remote);
const errorCode = (page) => page.locator('[data-testid="video-error"]').getAttribute('data-code');

describeInChromium(
  'video pages in headless chromium, with a scripted media-server client',
  (env) => {
    it('the camera: armed before it starts, a click while starting does nothing, on and off again', async () => {
      const { page, context } = await openVideo(env, { video: { gum: [{ waitFor: 'releaseCamera' }] } });
      try {
        await join(page);
        const cam = page.getByTestId('video-camera');
        assert.equal(await cam.getAttribute('aria-label'), 'Turn on camera');
        await cam.click();
        await page.waitForSelector('[data-testid="video-camera"][data-state="starting"]');
        await cam.click();
        await page.evaluate(() => window.__video.releaseCamera());
        await page.waitForSelector('[data-testid="video-camera"][data-state="on"]');
        assert.equal(await cam.getAttribute('aria-label'), 'Turn off camera');
        assert.deepEqual(await arms(page), ['camera']);
        assert.deepEqual(await videoCalls(page), ['camera default 1280x720']);
        // this user's own tile, mirrored
        await page.waitForSelector('[data-testid="video-tile"][data-local="true"][data-source="camera"] video[data-mirrored="true"]');
        await page.screenshot({ path: shotPath('video-camera-on.png') });
        await cam.click();
        await page.waitForSelector('[data-testid="video-camera"][data-state="off"]');
        assert.deepEqual((await videoCalls(page)).at(-1), 'camera off');
        assert.equal(await page.getByTestId('video-stage').count(), 0);
      } finally {
        await context.close();
      }
    });

    const cameraErrors = [
      { name: 'NotAllowedError', code: 'camera_denied', text: "Camera blocked. Check your desktop's privacy settings for the camera, then try again." },
      { name: 'NotFoundError', code: 'camera_missing', text: 'No camera found.' },
      { name: 'NotReadableError', code: 'camera_busy', text: 'The camera is already in use by another app.' },
      { name: 'InvalidStateError', code: 'gesture_needed', text: 'Click the button to start.' },
      { name: 'NotSupportedError', code: 'unsupported', text: 'This version of Chromium cannot capture this.' },
      { name: 'EncodingError', code: 'publish_failed', text: 'The video could not be sent. Try again.' },
    ];
    for (const f of cameraErrors) {
      it(`a camera refused with ${f.name} shows ${f.code} and can be dismissed`, async () => {
        const { page, context } = await openVideo(env, { video: { gum: [f.name] } });
        try {
          await join(page);
          await page.getByTestId('video-camera').click();
          await page.waitForSelector('[data-testid="video-error"]');
          assert.equal(await errorCode(page), f.code);
          assert.equal(await page.locator('[data-testid="video-error"] p').textContent(), f.text);
          assert.equal(await page.getByTestId('video-camera').getAttribute('data-state'), 'off');
          if (f.code === 'camera_denied') {
            await page.getByTestId('video-open-camera-settings').click();
            await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'open_camera_settings'));
          } else assert.equal(await page.getByTestId('video-open-camera-settings').count(), 0);
          await page.getByTestId('video-error-dismiss').click();
          assert.equal(await page.getByTestId('video-error').count(), 0);
        } finally {
          await context.close();
        }
      });
    }

    it('a chosen camera that is gone falls back once to the default one, armed again', async () => {
      const storage = { 'vellum.video.prefs': JSON.stringify({ cameraDevice: 'cam-b' }) };
      const { page, context } = await openVideo(env, { storage, video: { gum: ['OverconstrainedError'] } });
      try {
        await join(page);
        await page.getByTestId('video-camera').click();
        await page.waitForSelector('[data-testid="video-camera"][data-state="on"]');
        assert.deepEqual(await videoCalls(page), ['camera cam-b 1280x720', 'camera default 1280x720']);
        assert.deepEqual(await arms(page), ['camera', 'camera']);
      } finally {
        await context.close();
      }
    });

    it('without the right to share video the buttons say so and capture nothing', async () => {
      const { page, context } = await openVideo(env, { video: { rights: { camera: false, screen: false } } });
      try {
        await join(page);
        for (const b of ['video-camera', 'video-screen']) {
          if (await page.getByTestId('video-error-dismiss').count()) await page.getByTestId('video-error-dismiss').click();
          await page.getByTestId(b).click();
          await page.waitForSelector('[data-testid="video-error"][data-code="not_allowed"]');
        }
        assert.equal(await page.locator('[data-testid="video-error"] p').textContent(), 'The server does not let you share video here.');
        assert.deepEqual(await arms(page), []);
        assert.deepEqual(await videoCalls(page), []);
      } finally {
        await context.close();
      }
    });

    it('a camera whose publication is gone after a reconnection is off with camera_lost; a withdrawn right gives not_allowed', async () => {
      const { page, context } = await openVideo(env);
      try {
        await join(page);
        await page.getByTestId('video-camera').click();
        await page.waitForSelector('[data-testid="video-camera"][data-state="on"]');
        await page.evaluate(() => {
          const v = window.__video.videos.at(-1);
          v.emit({ type: 'reconnecting' });
          v.cam = null;
          v.emit({ type: 'reconnected' });
        });
        await page.waitForSelector('[data-testid="video-error"][data-code="camera_lost"]');
        assert.equal(await page.locator('[data-testid="video-error"] p').textContent(), 'Your camera was cut off, for example after a reconnection. Turn it back on.');
        assert.equal(await page.getByTestId('video-camera').getAttribute('data-state'), 'off');
        await page.getByTestId('video-error-dismiss').click();
        await page.getByTestId('video-camera').click();
        await page.waitForSelector('[data-testid="video-camera"][data-state="on"]');
        await page.evaluate(() => {
          window.__video.rights = { camera: false };
          window.__video.videos.at(-1).emit({ type: 'rights' });
        });
        await page.waitForSelector('[data-testid="video-error"][data-code="not_allowed"]');
        assert.equal((await videoCalls(page)).at(-1), 'camera off');
      } finally {
        await context.close();
      }
    });

    it('a screen share: armed, asked within its box, published at its plan, raised to the maximum, shown by the pill and notices', async () => {
      const { page, context } = await openVideo(env, { video: { screenSize: [2560, 1440], screenFps: 60, encodingInfo: { supported: false, powerEfficient: false } } });
      try {
        await join(page);
        await page.getByTestId('video-screen').click();
        await page.waitForSelector('[data-testid="video-screen"][data-state="on"]');
        assert.deepEqual(await arms(page), ['screen']);
        const o = await page.evaluate(() => window.__video.displayOptions);
        assert.deepEqual(o.video, { width: { max: 3840 }, height: { max: 1080 }, frameRate: { ideal: 60, max: 60 } });
        assert.deepEqual(o.audio, { echoCancellation: false, noiseSuppression: false, autoGainControl: false, restrictOwnAudio: true, suppressLocalAudioPlayback: true });
        assert.deepEqual([o.selfBrowserSurface, o.surfaceSwitching, o.systemAudio], ['exclude', 'exclude', 'include']);
        const plan = await page.evaluate(() => window.__video.plan);
        assert.deepEqual([plan.width, plan.height, plan.fps, plan.maxBitrate, plan.startBitrate], [1920, 1080, 60, 6_727_000, 2_500_000]);
        await page.waitForFunction(() => window.__video.calls.includes('bitrate 6727000'));
        assert.deepEqual((await videoCalls(page)).slice(0, 2), ['capture screen', 'publish screen vp8']);
        assert.equal(await page.getByTestId('video-pill').textContent(), 'You are sharing your screenStop');
        assert.deepEqual(await page.locator('[data-testid="video-notices"] li').allTextContents(), ['You are sharing your whole screen.']);
        // the share's sound is fixed while sharing; a new quality waits for the next share
        assert.equal(await page.getByTestId('video-share-sound').isDisabled(), true);
        await page.getByTestId('video-options-button').click();
        await page.getByLabel('720p, 30 fps').check();
        await page.waitForSelector('[data-testid="video-notices"] li[data-key="video.preset.pending"]');
        assert.equal(await page.locator('[data-testid="video-notices"] li[data-key="video.preset.pending"]').textContent(), 'The new quality applies to your next share.');
        await page.keyboard.press('Escape');
        await page.screenshot({ path: shotPath('video-sharing.png') });
        // republished (a reconnection): raised again
        await emitVideo(page, { type: 'localPublished', source: 'screen_share' });
        await page.waitForFunction(() => window.__video.calls.filter((c) => c === 'bitrate 6727000').length === 2);
        await page.getByTestId('video-pill-stop').click();
        await page.waitForSelector('[data-testid="video-screen"][data-state="off"]');
        assert.equal(await page.getByTestId('video-pill').count(), 0);
        assert.deepEqual(await page.evaluate(() => window.__video.captured.map((t) => t.readyState)), ['ended']);
      } finally {
        await context.close();
      }
    });

    it('a window share says so, with no sound; a source share of a 4K screen is heavy', async () => {
      const storage = { 'vellum.video.prefs': JSON.stringify({ screenPreset: 'source' }) };
      const { page, context } = await openVideo(env, { storage, video: { screenSize: [3840, 2160], screenFps: 60, surface: 'window', encodingInfo: { supported: false, powerEfficient: false } } });
      try {
        await join(page);
        await page.getByTestId('video-screen').click();
        await page.waitForSelector('[data-testid="video-screen"][data-state="on"]');
        assert.equal(await page.getByTestId('video-pill').textContent(), 'You are sharing a windowStop');
        assert.deepEqual(await page.locator('[data-testid="video-notices"] li').allTextContents(), [
          'You are sharing a window.',
          'Window shares have no sound: share the screen to include sound.',
          'Heavy share (16.0 Mbit/s): if it stutters, pick 1080p.',
        ]);
        await page.waitForFunction(() => window.__video.calls.includes('bitrate 16000000'));
      } finally {
        await context.close();
      }
    });

    const screenErrors = [
      { name: 'NotAllowedError', code: 'screen_cancelled', text: 'Screen share cancelled or refused.' },
      { name: 'NotFoundError', code: 'screen_failed', text: 'Screen share could not start.' },
      { name: 'AbortError', code: 'screen_failed', text: 'Screen share could not start.' },
      { name: 'InvalidStateError', code: 'gesture_needed', text: 'Click the button to start.' },
      { name: 'NotSupportedError', code: 'unsupported', text: 'This version of Chromium cannot capture this.' },
    ];
    for (const f of screenErrors) {
      it(`a share refused with ${f.name} shows ${f.code} and leaves the camera running`, async () => {
        const { page, context } = await openVideo(env, { video: { gdm: [f.name] } });
        try {
          await join(page);
          await page.getByTestId('video-camera').click();
          await page.waitForSelector('[data-testid="video-camera"][data-state="on"]');
          await page.getByTestId('video-screen').click();
          await page.waitForSelector('[data-testid="video-error"]');
          assert.equal(await errorCode(page), f.code);
          assert.equal(await page.locator('[data-testid="video-error"] p').textContent(), f.text);
          assert.equal(await page.getByTestId('video-screen').getAttribute('data-state'), 'off');
          assert.equal(await page.getByTestId('video-camera').getAttribute('data-state'), 'on');
        } finally {
          await context.close();
        }
      });
    }

    it('a share the server refuses to publish stops its captured tracks and reads not_allowed', async () => {
      const { page, context } = await openVideo(env, { video: { publishFail: 'insufficient permissions to publish', encodingInfo: { supported: false, powerEfficient: false } } });
      try {
        await join(page);
        await page.getByTestId('video-screen').click();
        await page.waitForSelector('[data-testid="video-error"][data-code="not_allowed"]');
        assert.deepEqual(await page.evaluate(() => window.__video.captured.map((t) => t.readyState)), ['ended']);
        assert.equal(await page.getByTestId('video-pill').count(), 0);
      } finally {
        await context.close();
      }
    });

    it('watching: cameras are taken at once, a share with auto-watch off waits for Watch; layers only when they change; deafen takes everything away with its notice', async () => {
      const remote = [
        { identity: BEA, source: 'camera', trackSid: 'TR_bcam' },
        { identity: CY, source: 'screen_share', trackSid: 'TR_cshare' },
      ];
      const { page, context } = await openVideo(env, { video: { remote }, voiceStates: [vs(BEA), vs(CY)] });
      try {
        await join(page, [vs(BEA), vs(CY)]);
        await page.waitForSelector('[data-testid="video-tile"][data-key$=":camera"][data-watching="true"]');
        const placeholder = page.getByTestId('video-watch-placeholder');
        assert.equal(await placeholder.locator('p').textContent(), 'Cy is sharing their screen');
        assert.deepEqual(await videoCalls(page), ['subscribe TR_bcam']);
        await page.getByTestId('video-watch').click();
        await page.waitForSelector(`[data-testid="video-tile"][data-key="${CY}:screen_share"][data-watching="true"] video`);
        assert.ok((await videoCalls(page)).includes('subscribe TR_cshare'));
        const share = page.locator(`[data-testid="video-tile"][data-key="${CY}:screen_share"]`);
        await share.hover();
        await share.getByTestId('video-quality').selectOption('low');
        await share.getByTestId('video-quality').selectOption('low');
        await share.getByTestId('video-quality').selectOption('auto');
        assert.deepEqual((await videoCalls(page)).filter((c) => c.startsWith('layer TR_cshare')), ['layer TR_cshare 0', 'layer TR_cshare 2']);
        // a shown share asks for its displayed size, sent again only when it changes
        await page.waitForFunction(() => window.__video.calls.some((c) => c.startsWith('floor TR_cshare ')));
        const floors = (await videoCalls(page)).filter((c) => c.startsWith('floor TR_cshare'));
        assert.deepEqual(floors.filter((f, i) => i > 0 && f === floors[i - 1]), []);
        assert.match(floors.at(-1), /^floor TR_cshare \d+x\d+$/);
        await page.screenshot({ path: shotPath('video-stage-grid.png') });
        await page.getByTestId('voice-deafen').click();
        await page.waitForSelector('[data-testid="video-notices"] li[data-key="video.notice.deafened"]');
        assert.equal(await page.locator('li[data-key="video.notice.deafened"]').textContent(), 'You are deafened: videos resume when you undeafen.');
        assert.ok((await videoCalls(page)).includes('unsubscribe TR_bcam'));
        assert.ok((await videoCalls(page)).includes('unsubscribe TR_cshare'));
        await page.getByTestId('voice-deafen').click();
        await page.waitForFunction(() => window.__video.calls.filter((c) => c === 'subscribe TR_bcam').length === 2);
        assert.equal(await page.locator('li[data-key="video.notice.deafened"]').count(), 0);
      } finally {
        await context.close();
      }
    });

    it('the Live chip, a control of its own reached by Tab, watches and focuses that share; the stream menu offers its items', async () => {
      const remote = [{ identity: CY, source: 'screen_share', trackSid: 'TR_cshare' }];
      const { page, context } = await openVideo(env, { video: { remote }, voiceStates: [vs(CY, { screen: true })] });
      try {
        await join(page, [vs(CY, { screen: true })]);
        const live = page.getByTestId('voice-live');
        await live.waitFor();
        // no control inside another: a nested one is invalid, and neither
        // keyboards nor screen readers can reach it on its own
        assert.deepEqual(await nestedControls(page), []);
        assert.equal(await live.evaluate((el) => el.tagName), 'BUTTON');
        assert.equal(await live.getAttribute('aria-label'), 'Screen share in progress');
        // from Cy's row to the chip with Tab, then Enter
        const row = page.locator(`[data-testid="voice-participant"][data-ctx-user-id="${CY}"] .voice-participant`);
        await row.focus();
        await page.keyboard.press('Tab');
        assert.equal(await live.evaluate((el) => el === document.activeElement), true);
        await page.keyboard.press('Enter');
        await page.waitForSelector(`[data-testid="video-tile"][data-key="${CY}:screen_share"][data-focused="true"][data-watching="true"]`);
        assert.equal(await page.getByTestId('video-stage').getAttribute('data-layout'), 'focus');
        await page.locator(`[data-testid="video-tile"][data-key="${CY}:screen_share"]`).click({ button: 'right' });
        await page.waitForSelector('[role="menu"]');
        const items = await page.locator('[role="menu"] [data-menu-item]').allTextContents();
        for (const want of ['Mute stream', 'Full screen', 'Unpin (back to the grid)', 'Hide participants without video', 'Stop watching']) assert.ok(items.some((x) => x.includes(want)), `${want} in ${items}`);
        assert.ok(await page.locator('[role="menu"]').getByText('Stream volume').count());
        await page.locator('[role="menu"] [data-item-id="video.watch"]').click();
        await page.waitForSelector(`[data-testid="video-tile"][data-key="${CY}:screen_share"][data-watching="false"]`);
        assert.ok((await videoCalls(page)).includes('unsubscribe TR_cshare'));
        assert.equal(await page.getByTestId('video-stage').getAttribute('data-layout'), 'grid');
      } finally {
        await context.close();
      }
    });

    it('layouts: grid, focus by click and Escape, the strip on a short window; the splitter by keyboard', async () => {
      const remote = [
        { identity: BEA, source: 'camera', trackSid: 'TR_bcam' },
        { identity: CY, source: 'camera', trackSid: 'TR_ccam' },
      ];
      const { page, context } = await openVideo(env, { video: { remote }, voiceStates: [vs(BEA), vs(CY)] });
      try {
        await join(page, [vs(BEA), vs(CY)]);
        const stage = page.getByTestId('video-stage');
        await page.waitForSelector('[data-testid="video-stage"][data-layout="grid"]');
        // two cameras and this user's audio-only tile
        assert.equal(await page.locator('.video-grid').getAttribute('data-columns'), '3');
        await page.locator(`[data-testid="video-tile"][data-key="${BEA}:camera"]`).click();
        await page.waitForSelector('[data-testid="video-stage"][data-layout="focus"]');
        await page.keyboard.press('Escape');
        await page.waitForSelector('[data-testid="video-stage"][data-layout="grid"]');
        const split = page.getByTestId('video-splitter');
        const pct = () => split.getAttribute('aria-valuenow');
        assert.equal(await pct(), '45');
        await split.focus();
        for (const [key, want] of [['ArrowDown', '50'], ['ArrowUp', '45'], ['Home', '20'], ['ArrowUp', '20'], ['End', '80'], ['ArrowDown', '80']]) {
          await page.keyboard.press(key);
          await page.waitForFunction((w) => document.querySelector('[data-testid="video-splitter"]').getAttribute('aria-valuenow') === w, want);
        }
        const h80 = (await stage.boundingBox()).height;
        await page.keyboard.press('Home');
        await page.waitForFunction((h) => document.querySelector('[data-testid="video-stage"]').getBoundingClientRect().height < h, h80);
        await page.setViewportSize({ width: 1280, height: 560 });
        await page.waitForSelector('[data-testid="video-stage"][data-mode="strip"][data-layout="strip"]');
        const h = (await stage.boundingBox()).height;
        assert.ok(h >= 48 && h <= 88, `strip ${h}`);
        assert.equal(await page.getByTestId('video-splitter').count(), 0);
        await page.screenshot({ path: shotPath('video-stage-strip.png') });
      } finally {
        await context.close();
      }
    });

    it('full screen: M opens the mosaic, the arrows move in it, Escape closes it first and then leaves full screen', async () => {
      const remote = [
        { identity: BEA, source: 'camera', trackSid: 'TR_bcam' },
        { identity: CY, source: 'camera', trackSid: 'TR_ccam' },
      ];
      const { page, context } = await openVideo(env, { video: { remote }, voiceStates: [vs(BEA), vs(CY)] });
      try {
        await join(page, [vs(BEA), vs(CY)]);
        const bea = page.locator(`[data-testid="video-tile"][data-key="${BEA}:camera"]`);
        await bea.hover();
        await bea.getByTestId('video-fullscreen').click();
        await page.waitForSelector('[data-testid="video-stage"][data-layout="fullscreen"]');
        await page.waitForFunction(() => document.fullscreenElement?.dataset.testid === 'video-stage');
        await page.getByTestId('video-stage').focus();
        await page.keyboard.press('m');
        await page.waitForSelector('[data-testid="video-mosaic"]');
        const focused = () => page.evaluate(() => document.activeElement?.dataset.key ?? null);
        assert.equal(await focused(), `${CY}:camera`);
        await page.keyboard.press('End');
        await page.keyboard.press('Home');
        assert.equal(await focused(), `${CY}:camera`);
        await page.screenshot({ path: shotPath('video-fullscreen-mosaic.png') });
        await page.keyboard.press('Escape');
        await page.waitForSelector('[data-testid="video-mosaic"]', { state: 'detached' });
        assert.equal(await page.evaluate(() => document.fullscreenElement?.dataset.testid ?? null), 'video-stage');
        await page.keyboard.press('Escape');
        await page.waitForFunction(() => document.fullscreenElement === null);
        await page.waitForSelector('[data-testid="video-stage"][data-layout="grid"]');
      } finally {
        await context.close();
      }
    });

    it('full screen with no other stream says so; the full-screen share unpublished leaves full screen', async () => {
      const remote = [{ identity: CY, source: 'screen_share', trackSid: 'TR_cshare' }];
      const { page, context } = await openVideo(env, { video: { remote }, voiceStates: [vs(CY)], storage: {} });
      try {
        await join(page, [vs(CY)]);
        await page.getByTestId('video-watch').click();
        const share = page.locator(`[data-testid="video-tile"][data-key="${CY}:screen_share"]`);
        await share.hover();
        await share.getByTestId('video-fullscreen').click();
        await page.waitForFunction(() => document.fullscreenElement?.dataset.testid === 'video-stage');
        await page.getByTestId('video-mosaic-toggle').click();
        await page.waitForSelector('[data-testid="video-no-streams"]');
        assert.equal(await page.getByTestId('video-no-streams').textContent(), 'No other streams to show (only cameras and screen shares appear here)');
        await setRemote(page, []);
        await page.waitForFunction(() => document.fullscreenElement === null);
        assert.equal(await page.getByTestId('video-stage').count(), 0);
      } finally {
        await context.close();
      }
    });

    it('the settings panel: the test preview is armed first and stopped when the panel closes', async () => {
      const { page, context } = await openVideo(env);
      try {
        await page.evaluate(() => window.__brindleHooks.openSettings('video'));
        await page.waitForSelector('[data-testid="video-settings"]');
        await page.waitForFunction(() => document.querySelectorAll('[data-testid="video-camera-select"] option').length === 3);
        const options = await page.locator('[data-testid="video-camera-select"] option').allTextContents();
        assert.deepEqual(options, ['System default camera', 'Front camera', 'Desk camera']);
        await page.getByTestId('video-preview-toggle').click();
        await page.waitForFunction(() => (window.__video.streams ?? []).length === 1);
        assert.deepEqual(await arms(page), ['camera']);
        assert.equal(await page.getByTestId('video-preview-toggle').textContent(), 'Stop test');
        await page.screenshot({ path: shotPath('video-settings.png') });
        // another camera stops the first preview
        await page.getByTestId('video-camera-select').selectOption('cam-b');
        await page.waitForFunction(() => window.__video.streams[0].getTracks()[0].readyState === 'ended');
        await page.getByTestId('video-preview-toggle').click();
        await page.waitForFunction(() => (window.__video.streams ?? []).length === 2);
        assert.deepEqual(await arms(page), ['camera', 'camera']);
        assert.deepEqual(await page.evaluate(() => window.__video.gumCalls[1].video.deviceId), { exact: 'cam-b' });
        await page.getByTestId('settings-close').click();
        await page.waitForFunction(() => window.__video.streams[1].getTracks()[0].readyState === 'ended');
      } finally {
        await context.close();
      }
    });

    it('the H.264 probe runs for real between two peer connections, and its decision follows the encoder it names', async () => {
      const { page, context } = await openVideo(env);
      try {
        const r = await page.evaluate(() => window.__brindleHooks.probeShareEncoder());
        if (!r.offered) {
          // nothing to probe: the share goes out in VP8
          assert.equal(r.hardware, false);
          assert.equal(r.sample, null);
          return;
        }
        assert.ok(r.sample, 'the probe read a statistics sample');
        const name = r.sample.encoderImplementation ?? '';
        const hardwareName = /media ?foundation|videotoolbox|vaapi|va-api|v4l2|d3d1[12]|nvenc|nvidia|\bamf\b|quick ?sync|\bmfx\b|external|hardware/i.test(name) && !/openh264|libvpx|libaom|x264|svt|software/i.test(name);
        assert.ok(name !== '' || r.sample.framesEncoded >= 10, `a name or ten frames: ${JSON.stringify(r.sample)}`);
        assert.equal(r.hardware, r.sample.powerEfficientEncoder === true || hardwareName, `decision for ${name}`);
      } finally {
        await context.close();
      }
    });

    const codecBranches = [
      { name: 'power-efficient', info: { supported: true, powerEfficient: true }, want: (offered) => (offered ? 'h264' : 'vp8') },
      { name: 'not supported', info: { supported: false, powerEfficient: false }, want: () => 'vp8' },
      { name: 'supported only: the probe decides', info: { supported: true, powerEfficient: false }, want: (offered, hw) => (offered && hw ? 'h264' : 'vp8') },
    ];
    for (const b of codecBranches) {
      it(`the share's codec when the media capabilities say ${b.name}`, async () => {
        const { page, context } = await openVideo(env, { video: { encodingInfo: b.info } });
        try {
          await join(page);
          await page.getByTestId('video-screen').click();
          await page.waitForSelector('[data-testid="video-screen"][data-state="on"]');
          const offered = await page.evaluate(() => RTCRtpSender.getCapabilities('video').codecs.some((c) => /h264/i.test(c.mimeType) && (c.sdpFmtpLine ?? '').includes('42e01f')));
          const hw = b.name.startsWith('supported only') ? (await page.evaluate(() => window.__brindleHooks.probeShareEncoder())).hardware : false;
          assert.equal((await videoCalls(page)).find((c) => c.startsWith('publish screen')), `publish screen ${b.want(offered, hw)}`);
        } finally {
          await context.close();
        }
      });
    }
  },
  { args: ['--autoplay-policy=no-user-gesture-required'] },
);
