import { it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, coreOps, describeInChromium, openPage, shellPlan, shotPath } from './harness.mjs';
import { channel, fullGuild, loggedInAs, member } from './fixtures/guild.mjs';
import { callOps, scriptedClient } from './fixtures/scripted.mjs';

const H = 'https://guilds.test';
const ME = '01HUSER000000000000000000M';
const BEA = '01HUSER000000000000000000B';
const G1 = '01HGUILD00000000000000000A';
const T1 = '01HCHAN00000000000000000T1';
const V1 = '01HCHAN00000000000000000V1';

const guild = (voice_states = []) =>
  fullGuild({
    id: G1,
    name: 'Night Owls',
    owner_id: BEA,
    channels: [channel(T1, G1, 'text', 'general', 0), channel(V1, G1, 'voice', 'Lounge', 1)],
    members: [member(ME, G1, 'Me', 'guilds.test'), member(BEA, G1, 'Bea', 'guilds.test')],
    voice_states,
  });

const session = (n = 1) => ({ relay_url: `ws://127.0.0.1:9/lk${n}`, lk_token: `tok${n}`, session_id: `s${n}`, guild: { host: H, guild_id: G1 }, channel_id: V1 });

const SCRIPTED_CLIENT = scriptedClient(ME);

async function openVoice(env, { ops = {}, commands = {}, storage, before } = {}) {
  const plan = shellPlan({
    storage,
    commands: { set_call_active: { value: null }, open_mic_settings: { value: { outcome: 'opened' } }, ...commands },
    ops: { ...callOps(loggedInAs('me@guilds.test', H), session), ...ops },
  });
  const context = await env.browser.newContext({ locale: 'en-GB', viewport: { width: 1280, height: 800 } });
  await context.route(/\/assets\/livekit-[\w-]+\.js$/, (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: SCRIPTED_CLIENT }));
  await context.grantPermissions(['microphone', 'clipboard-read', 'clipboard-write']);
  const { page, errors } = await openPage({ browser: { newContext: async () => context }, server: env.server }, plan);
  if (before) await before(page);
  await page.waitForSelector('[data-testid="guild-rail"]');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'core_call' && c.args.req.op === 'guild.list'));
  await page.evaluate((ev) => window.__emit('core-event', ev), { type: 'guild.ready', host: H, user_id: ME, guilds: [guild([{ guild_id: G1, channel_id: V1, user_id: BEA, self_mute: false, self_deaf: false, server_mute: false, mic_error: false, rtt_ms: 12 }])] });
  await page.waitForSelector('[aria-label="Join Lounge (one person)"]');
  return { page, context, errors };
}

// Waits on the page's own reading of the key button.
const pttKeyReads = (page, text) => page.waitForFunction((t) => document.querySelector('[data-testid="voice-ptt-key"]')?.textContent === t, text);

const shellCalls = async (page, cmd) => (await calls(page, (c) => c.cmd === cmd)).map((c) => c.args);
const ops = async (page, op) => coreOps(await calls(page), op).map((c) => c.args.req);

describeInChromium(
  'voice pages in headless chromium, with a scripted media-server client',
  (env) => {
    it('joins, mutes, deafens and leaves through the panel and the user bar', async () => {
      const { page, context, errors } = await openVoice(env);
      await page.click('[aria-label="Join Lounge (one person)"]');
      await page.waitForSelector('[data-testid="voice-panel"][data-phase="connected"]');
      assert.equal(await page.textContent('[data-testid="voice-panel"] [role="status"]'), 'Voice connected');
      assert.match(await page.textContent('.voice-panel-where'), /^Lounge \/ Night Owls$/);
      assert.deepEqual(await ops(page, 'voice.join'), [{ op: 'voice.join', guild: { host: H, guild_id: G1 }, channel_id: V1 }]);
      assert.deepEqual(await page.evaluate(() => window.__voice.rooms[0].calls.slice(0, 4)), ['connect ws://127.0.0.1:9/lk1 tok1', 'subscribe', 'startAudio', 'mic on']);
      assert.deepEqual(await shellCalls(page, 'set_call_active'), [{ active: true }]);
      await page.waitForSelector('[data-testid="voice-latency"][data-tier="green"]');
      assert.deepEqual(await page.$$eval('.voice-participant-name', (els) => els.map((e) => e.textContent)), ['Bea']);

      await page.click('[data-testid="voice-mute"]');
      await page.waitForFunction((sel) => document.querySelector(sel) !== null, '[data-testid="voice-mute"][aria-pressed="true"]');
      assert.equal(await page.getAttribute('[data-testid="voice-mute"]', 'aria-label'), 'Unmute (Ctrl+Shift+M)');
      await page.keyboard.press('Control+Shift+D');
      await page.waitForFunction((sel) => document.querySelector(sel) !== null, '[data-testid="voice-deafen"][aria-pressed="true"]');
      await page.keyboard.press('Control+Shift+M');
      // toggling mute while deafened undeafens and unmutes
      await page.waitForFunction((sel) => document.querySelector(sel) !== null, '[data-testid="voice-deafen"][aria-pressed="false"]');
      await page.waitForFunction((sel) => document.querySelector(sel) !== null, '[data-testid="voice-mute"][aria-pressed="false"]');
      const states = (await ops(page, 'voice.set_state')).map((r) => [r.self_mute, r.self_deaf]);
      assert.deepEqual(states.slice(-4), [
        [true, false],
        [true, true],
        [true, false],
        [false, false],
      ]);
      assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('vellum.prefs.v1'))).selfMute, false);
      await page.screenshot({ path: shotPath('voice-connected.png') });

      await page.click('[data-testid="voice-leave"]');
      await page.waitForSelector('[data-testid="voice-panel"]', { state: 'detached' });
      assert.deepEqual(await shellCalls(page, 'set_call_active'), [{ active: true }, { active: false }]);
      assert.equal((await ops(page, 'voice.leave')).length, 1);
      assert.deepEqual(await page.evaluate(() => window.__voice.rooms[0].calls.at(-1)), 'disconnect');
      assert.deepEqual(errors, []);
      await context.close();
    });

    const failures = [
      { name: 'a refused connection', script: [{ status: 403 }], ops: {}, code: 'voice_refused', text: 'The server refused voice access.' },
      { name: 'a full channel', script: [], ops: { 'voice.join': { error: { code: 'server', server: 'voice_channel_full', detail: null } } }, code: 'channel_full', text: 'This voice channel is full.' },
      { name: 'an untrusted certificate', script: [], ops: { 'voice.join': { error: { code: 'tls_untrusted', server: null, detail: null } } }, code: 'tls_untrusted', text: "The server's certificate is not trusted: the voice connection was refused for safety." },
    ];
    for (const f of failures) {
      it(`shows ${f.name} in the error box, with Rejoin and dismiss`, async () => {
        const { page, context } = await openVoice(env, { ops: f.ops, before: (p) => p.evaluate((s) => (window.__voice = { rooms: [], script: s, mic: [] }), f.script) });
        await page.click('[aria-label="Join Lounge (one person)"]');
        await page.waitForSelector(`[data-testid="voice-error"][data-code="${f.code}"]`);
        assert.equal(await page.textContent('[data-testid="voice-error"] p'), f.text);
        assert.equal(await page.textContent('[data-testid="voice-panel"] [role="status"]'), 'Voice interrupted');
        assert.ok(await page.isVisible('text=Rejoin Lounge'));
        assert.equal((await ops(page, 'voice.leave')).length, 1);
        await page.getByTestId('voice-error').getByRole('button', { name: 'Copy diagnostics' }).click();
        await page.waitForFunction(() => document.querySelector('[data-testid="voice-error"] .voice-note')?.textContent === 'Diagnostics copied');
        const text = await page.evaluate(() => navigator.clipboard.readText());
        assert.match(text, /^Brindle diagnostics\n/);
        assert.match(text, new RegExp(`\nlast_error: voice\.error\.${f.code}\n`));
        assert.match(text, /\nvoice_path: unknown\n/);
        await page.getByTestId('voice-error').getByRole('button', { name: 'Dismiss' }).click();
        await page.waitForSelector('[data-testid="voice-panel"]', { state: 'detached' });
        await context.close();
      });
    }

    it('a blocked microphone shows its steps and opens the system settings', async () => {
      const { page, context } = await openVoice(env, { before: (p) => p.evaluate(() => (window.__voice = { rooms: [], script: [], mic: ['NotAllowedError'] })) });
      await page.click('[aria-label="Join Lounge (one person)"]');
      await page.waitForSelector('[data-testid="voice-error"][data-code="mic_blocked"]');
      assert.equal(await page.textContent('[data-testid="voice-error"] p'), 'Microphone blocked: the system does not let Brindle use the microphone.');
      assert.equal(await page.getAttribute('[data-testid="voice-mute"]', 'aria-pressed'), 'true');
      await page.click('text=Open microphone settings');
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'open_mic_settings'));
      assert.deepEqual(await shellCalls(page, 'open_mic_settings'), [{ lang: 'en' }]);
      // "Try again" with the microphone back unmutes
      await page.getByTestId('voice-error').getByRole('button', { name: 'Try again' }).click();
      await page.waitForSelector('[data-testid="voice-error"]', { state: 'detached' });
      assert.equal(await page.getAttribute('[data-testid="voice-mute"]', 'aria-pressed'), 'false');
      await context.close();
    });

    it('playback blocked without an autoplay allowance waits for a click', async () => {
      const { page, context } = await openVoice(env, { before: (p) => p.evaluate(() => (window.__voice = { rooms: [], script: [], mic: [], playback: false, allowPlayback: false })) });
      await page.click('[aria-label="Join Lounge (one person)"]');
      await page.waitForSelector('text=Other people’s sound is waiting for a click.');
      await page.evaluate(() => (window.__voice.allowPlayback = true));
      await page.click('text=Enable sound');
      await page.waitForSelector('text=Other people’s sound is waiting for a click.', { state: 'detached' });
      await context.close();
    });

    it('counts a connection that takes 18 s as unreachable', async () => {
      const { page, context } = await openVoice(env, {
        before: async (p) => {
          await p.clock.install();
          await p.evaluate(() => (window.__voice = { rooms: [], script: ['hang'], mic: [] }));
        },
      });
      // held from before the join: only the test's own runs count towards the
      // 18 s (the jump lies ahead of the page's clock however slow the machine)
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 5_000));
      await page.click('[aria-label="Join Lounge (one person)"]');
      await page.waitForSelector('[data-testid="voice-panel"][data-phase="joining"]');
      for (let i = 0; i < 100 && !(await page.evaluate(() => window.__voice.rooms.length === 1)); i++) await page.clock.runFor(10);
      await page.waitForFunction(() => window.__voice.rooms.length === 1);
      await page.clock.runFor(17_000);
      assert.equal(await page.getAttribute('[data-testid="voice-panel"]', 'data-phase'), 'joining');
      await page.clock.runFor(1_100);
      await page.waitForSelector('[data-testid="voice-error"][data-code="voice_transport"]');
      await context.close();
    });

    it('the settings panel lists the fake devices, and the quick menu works by keyboard', async () => {
      const { page, context } = await openVoice(env, { ops: { 'settings.set': { value: { language: 'system', mic_device_id: null, speaker_device_id: null } } } });
      await page.click('[aria-label="Join Lounge (one person)"]');
      await page.waitForSelector('[data-testid="voice-panel"][data-phase="connected"]');
      await page.focus('[data-testid="voice-mute"]');
      await page.keyboard.press('ContextMenu');
      await page.waitForSelector('[data-testid="voice-quick"]');
      const items = await page.$$eval('[data-testid="voice-quick"] [role^="menuitem"]', (els) => els.map((e) => e.textContent));
      assert.equal(items[0], 'System default');
      assert.deepEqual(items.slice(-4), ['Off', 'Standard', 'Strong', 'Voice settings']);
      await page.keyboard.press('End');
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Voice settings');
      await page.keyboard.press('Home');
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'System default');
      await page.keyboard.press('End');
      await page.keyboard.press('Enter');
      await page.waitForSelector('[data-testid="voice-settings"]');
      const mics = await page.$$eval('[data-testid="voice-mic-select"] option', (els) => els.map((e) => e.textContent));
      assert.equal(mics[0], 'System default');
      assert.ok(mics.length >= 2, String(mics));
      await page.waitForSelector('[data-testid="voice-meter"]');
      await page.screenshot({ path: shotPath('voice-settings.png') });
      // choosing a microphone switches the live room and stores it
      const id = await page.$eval('[data-testid="voice-mic-select"] option:nth-child(2)', (e) => e.value);
      await page.selectOption('[data-testid="voice-mic-select"]', id);
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'core_call' && c.args.req.op === 'settings.set'));
      assert.deepEqual((await ops(page, 'settings.set')).at(-1).patch, { language: null, mic_device_id: id, speaker_device_id: null });
      assert.ok((await page.evaluate(() => window.__voice.rooms[0].calls)).includes(`switch audioinput ${id}`));
      // and going back to the default is stored as such
      await page.selectOption('[data-testid="voice-mic-select"]', '');
      await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'core_call' && c.args.req.op === 'settings.set').length === 2);
      assert.deepEqual((await ops(page, 'settings.set')).at(-1).patch, { language: null, mic_device_id: '', speaker_device_id: null });
      await context.close();
    });


    it('keyboard: a join moves the focus to the mute button, a leave gives it back to the channel; push to talk records its key', async () => {
      const { page, context } = await openVoice(env);
      await page.focus('[aria-label="Join Lounge (one person)"]');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.activeElement?.getAttribute('data-testid') === 'voice-mute');
      await page.focus('[data-testid="voice-leave"]');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.activeElement?.getAttribute('data-voice-channel') !== null && document.activeElement?.getAttribute('data-voice-channel') !== undefined);
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Join Lounge (one person)');

      await page.click('[aria-label="User settings"]');
      await page.getByRole('button', { name: 'Voice', exact: true }).click();
      await page.getByLabel('Push to talk').click();
      await pttKeyReads(page, 'Press a key…');
      // the shortcuts wait while a key is being recorded: the mute shortcut's key is taken as the key
      await page.evaluate(() => window.dispatchEvent(new KeyboardEvent('keydown', { code: 'KeyM', key: 'M', ctrlKey: true, shiftKey: true, bubbles: true })));
      await pttKeyReads(page, 'M');
      await page.click('[data-testid="voice-ptt-key"]');
      await pttKeyReads(page, 'Press a key…');
      // Escape ends the recording and leaves the settings window open
      await page.keyboard.press('Escape');
      await pttKeyReads(page, 'M');
      await page.click('[data-testid="voice-ptt-key"]');
      await page.keyboard.press('KeyV');
      await pttKeyReads(page, 'V');
      const prefs = JSON.parse(await page.evaluate(() => localStorage.getItem('vellum.prefs.v1')));
      assert.deepEqual([prefs.inputMode, prefs.pttKey, prefs.selfMute], ['ptt', 'KeyV', false]);
      await context.close();
    });

    // The real chain behind the settings meter: the packaged model, its check, the worklet.
    const openStrong = async (env, { alter = false } = {}) => {
      const prefs = JSON.stringify({ noiseMode: 'rnnoise' });
      const r = await openVoice(env, { storage: { 'vellum.prefs.v1': prefs } });
      if (alter) {
        await r.context.route(/\/assets\/rnnoise_simd-[\w-]+\.wasm$/, async (route) => {
          const res = await route.fetch();
          const body = Buffer.from(await res.body());
          body[body.length - 1] ^= 1;
          await route.fulfill({ response: res, body });
        });
      }
      await r.page.click('[aria-label="User settings"]');
      return r;
    };

    it('the Strong mode runs the model in its worklet: noise removed is measured and the lag is counted', async () => {
      const { page, context, errors } = await openStrong(env);
      await page.waitForSelector('[data-testid="settings-window"]');
      await page.getByRole('button', { name: 'Voice', exact: true }).click();
      await page.waitForSelector('[data-testid="voice-removed"] progress', { timeout: 15_000 });
      assert.match(await page.textContent('[data-testid="voice-meter"]'), /Added latency: 19 ms/);
      assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('vellum.prefs.v1'))).noiseMode, 'rnnoise');
      assert.deepEqual(await page.evaluate(() => window.__violations), []);
      assert.deepEqual(errors, []);
      await context.close();
    });

    it('a model changed by one byte never runs: back to Standard with the "could not start" toast', async () => {
      const { page, context } = await openStrong(env, { alter: true });
      await page.waitForSelector('[data-testid="settings-window"]');
      await page.getByRole('button', { name: 'Voice', exact: true }).click();
      await page.waitForSelector('[data-testid="toast"][data-key="voice.noise.toast.failed"]', { timeout: 15_000 });
      assert.match(await page.textContent('[data-testid="toast"][data-key="voice.noise.toast.failed"]'), /The Strong mode could not start: noise suppression is back to Standard\./);
      assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('vellum.prefs.v1'))).noiseMode, 'standard');
      await page.waitForSelector('[data-testid="voice-fallback"]');
      assert.match(await page.textContent('[data-testid="voice-fallback"]'), /The Strong mode could not start: back to Standard\./);
      assert.equal(await page.isChecked('input[name="voice-noise"][value="standard"]'), true);
      await context.close();
    });
  },
  { args: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', '--autoplay-policy=no-user-gesture-required'] },
);
