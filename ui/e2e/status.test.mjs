import { it } from 'node:test';
import assert from 'node:assert/strict';
import { appInfoAnswer, calls, coreOps, describeInChromium, okStatus, openPage, shellPlan } from './harness.mjs';

const H = 'https://home.example';
const session = { handle: 'alice@home.example', account_id: 'A1', device_id: 1, origin: H, instance_id: 'I', profile: { handle: 'alice@home.example', display_name: 'Alice', description_md: '', avatar_sha256: null, pv: 1 } };
const loggedIn = okStatus({ profile: { state: 'logged_in' }, session, home: { label: 'Home', host: { origin: H, host: 'home.example', port: null, pin: null } } });
const healthy = { kind: 'ok', origin: H, healthz: { ok: true, roles: ['account', 'community'], name: 'Home', version: '1' }, elapsed_ms: 37 };
const T0 = new Date('2026-03-01T10:00:00Z').getTime();
const row = (page, which) => page.evaluate((w) => {
  const r = document.querySelector(`[data-testid="connection-card"] [data-testid="connection-${w}"]`);
  return r ? [r.dataset.state, r.dataset.label, r.dataset.reason ?? null] : null;
}, which);

describeInChromium('connection card', (env) => {
  it('on the sign-in page: a failing instance retried five times, its rows, and Check again', async () => {
    const failing = { kind: 'error', origin: H, code: 'connect', detail: 'refused' };
    const plan = shellPlan({ commands: { check_instance: { steps: [...Array(6).fill({ value: failing }), { value: healthy }] } } });
    const { page, context } = await openPage(env, plan, { clock: T0 });
    await page.waitForSelector('[data-testid="connection-card"]');
    await page.clock.runFor(250 + 500 + 1000 + 2000 + 4000 + 1000);
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'check_instance').length === 6);
    // six calls at most: the run ends with the last error and the retry offered
    await page.clock.runFor(10_000);
    await page.waitForSelector('[data-testid="connection-retry"]');
    assert.equal((await calls(page, (c) => c.cmd === 'check_instance')).length, 6);
    assert.deepEqual(await row(page, 'instance'), ['error', 'status.instance.error', 'error.connect']);
    assert.match(await page.textContent('[data-testid="connection-instance"]'), /connect: refused/);
    await page.click('[data-testid="connection-retry"]');
    await page.waitForSelector('[data-testid="connection-card"][data-summary="home.example"]');
    assert.match(await page.textContent('[data-testid="connection-summary"]'), /Connected/);
    await context.close();
  });

  it('a slow check shows its rows pending, and Check again only after 3 s', async () => {
    const plan = shellPlan({ commands: { check_instance: { delayMs: 60_000, value: healthy } } });
    const { page, context } = await openPage(env, plan, { clock: T0 });
    await page.waitForSelector('[data-testid="connection-card"]');
    assert.deepEqual(await row(page, 'instance'), ['pending', 'status.instance.pending', null]);
    await page.clock.runFor(2900);
    assert.equal(await page.locator('[data-testid="connection-retry"]').count(), 0);
    await page.clock.runFor(200);
    await page.waitForSelector('[data-testid="connection-retry"]');
    await context.close();
  });

  it('logged in: the home view with a lost host and the retry for every down host', async () => {
    const plan = shellPlan({ commands: { check_instance: { value: healthy } }, ops: { 'app.status': { value: loggedIn }, 'guild.list': { value: [] }, 'host.retry_now': { value: null } } });
    const { page, context } = await openPage(env, plan);
    await page.waitForSelector('[data-testid="home-view"] [data-testid="connection-card"][data-summary="home.example"]');
    await page.evaluate((ev) => window.__emit('core-event', ev), { type: 'guild.ready', host: 'https://g1.example', user_id: 'U1', guilds: [] });
    for (const [host, state] of [['https://g1.example', 'reconnecting'], ['https://g2.example', 'connecting']]) {
      await page.evaluate((ev) => window.__emit('core-event', ev), { type: 'host.connection', host, state, error: null, retry_at_ms: null });
    }
    await page.waitForSelector('[data-testid="connection-host"][data-state="error"]');
    assert.deepEqual(await row(page, 'host'), ['error', 'status.host.error', 'connection.card.reason_lost']);
    assert.match(await page.textContent('[data-testid="connection-host"]'), /g1\.example/);
    await page.click('[data-testid="connection-retry"]');
    await page.waitForFunction(() => window.__calls.filter((c) => c.args?.req?.op === 'host.retry_now').length >= 2);
    const retried = coreOps(await calls(page), 'host.retry_now').map((c) => c.args.req.host).sort();
    assert.deepEqual(retried.slice(0, 2), ['https://g1.example', 'https://g2.example']);
    await context.close();
  });

  it('outside the shell the start-up error page shows the card reading outside-app', async () => {
    const { page, context } = await openPage(env, shellPlan({ inShell: false }));
    await page.waitForSelector('[data-testid="boot-error"] [data-testid="connection-card"]');
    assert.deepEqual(await row(page, 'instance'), ['error', 'status.instance.error', 'error.outside-app']);
    await context.close();
  });
});

describeInChromium('error-reporting question', (env) => {
  const plan = (over = {}) => shellPlan({ commands: { check_instance: { value: healthy } }, ops: { 'app.status': { value: loggedIn }, 'guild.list': { value: [] }, 'system.wer_status': { value: { answered: false, excluded: false } }, ...over } });
  const shown = (page) => page.locator('[data-testid="first-start-wer"]').count();

  it('shows after 30 s without a press, never while the settings are open, and 30 s after they close', async () => {
    const { page, context } = await openPage(env, plan({ 'system.wer_set': { steps: [{ error: { code: 'internal', server: null, detail: 'denied' } }, { value: { answered: true, excluded: true } }] } }), { clock: T0 });
    await page.waitForSelector('[data-testid="user-bar"]');
    await page.waitForFunction(() => window.__calls.some((c) => c.args?.req?.op === 'system.wer_status'));
    await page.clock.runFor(20_000);
    await page.keyboard.press('Shift');
    await page.clock.runFor(20_000);
    assert.equal(await shown(page), 0);
    // the settings open: however long the wait, nothing
    await page.click('[data-testid="user-bar"] .icon-button');
    await page.waitForSelector('[data-testid="settings-window"]');
    await page.clock.runFor(120_000);
    assert.equal(await shown(page), 0);
    await page.evaluate(() => document.querySelector('[data-testid="settings-close"]').click());
    await page.waitForSelector('[data-testid="settings-window"]', { state: 'detached' });
    await page.clock.runFor(29_000);
    assert.equal(await shown(page), 0);
    await page.clock.runFor(1500);
    await page.waitForSelector('[data-testid="first-start-wer"]');
    // placed below the main area's header, 16 px inside its right edge
    const box = await page.evaluate(() => {
      const c = document.querySelector('[data-testid="first-start-wer"]').getBoundingClientRect();
      const m = document.querySelector('.layout .main').getBoundingClientRect();
      return { top: c.top - m.top, right: m.right - c.right, width: c.width };
    });
    assert.deepEqual(box, { top: 64, right: 16, width: 380 });
    // a failed answer keeps the card with its error, the next one closes it
    await page.click('[data-testid="wer-exclude"]');
    await page.waitForSelector('[data-testid="wer-error"]');
    await page.click('[data-testid="wer-exclude"]');
    await page.waitForSelector('[data-testid="first-start-wer"]', { state: 'detached' });
    assert.deepEqual(coreOps(await calls(page), 'system.wer_set').map((c) => c.args.req.exclude), [true, true]);
    await context.close();
  });

  it('Escape means later; an answered status or a failing one shows nothing', async () => {
    const cases = [
      ['not answered', { value: { answered: false, excluded: false } }, 1],
      ['answered', { value: { answered: true, excluded: false } }, 0],
      ['failing', { error: { code: 'internal', server: null, detail: 'x' } }, 0],
    ];
    for (const [name, answer, want] of cases) {
      const { page, context } = await openPage(env, plan({ 'system.wer_status': answer }), { clock: T0 });
      await page.waitForSelector('[data-testid="user-bar"]');
      await page.waitForFunction(() => window.__calls.some((c) => c.args?.req?.op === 'system.wer_status'));
      await page.clock.runFor(31_000);
      assert.equal(await shown(page), want, name);
      if (want) {
        await page.keyboard.press('Escape');
        await page.waitForSelector('[data-testid="first-start-wer"]', { state: 'detached' });
        await page.clock.runFor(60_000);
        assert.equal(await shown(page), 0);
      }
      await context.close();
    }
  });
});

describeInChromium('about', (env) => {
  it('copies the diagnostics through the hidden text area when the clipboard is denied, with the instance time', async () => {
    // a French UI: the line names stay English
    const { page, context } = await openPage(env, shellPlan({ commands: { app_info: { value: appInfoAnswer({ ui_language: 'fr-CH' }) }, check_instance: { value: healthy } }, ops: { 'app.status': { value: loggedIn }, 'guild.list': { value: [] } } }), { locale: 'fr-CH' });
    await page.evaluate(() => {
      Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new DOMException('denied', 'NotAllowedError')) } });
      const exec = document.execCommand.bind(document);
      window.__copied = [];
      document.execCommand = (cmd, ...rest) => {
        if (cmd === 'copy') {
          window.__copied.push(document.activeElement?.value ?? null);
          return true;
        }
        return exec(cmd, ...rest);
      };
    });
    await page.click('[data-testid="user-bar"] .icon-button');
    await page.click('.settings-entry[data-entry="about"]');
    await page.waitForSelector('[data-testid="diagnostics-text"]');
    await page.click('[data-testid="diagnostics-copy"]');
    await page.waitForSelector('[data-testid="diagnostics-status"][data-state="copied"]');
    const [copied] = await page.evaluate(() => window.__copied);
    const lines = copied.split('\n');
    assert.deepEqual(lines.map((l) => l.split(':')[0]), ['Brindle diagnostics', 'app_version', 'build', 'windows', 'webview2', 'ui_language', 'profile_state', 'instance_ms', 'last_error', 'made_utc']);
    assert.deepEqual(lines.slice(1, 9), ['app_version: 0.1.3', 'build: test', 'windows: unknown', 'webview2: 156', 'ui_language: fr', 'profile_state: logged_in', 'instance_ms: 37', 'last_error: none']);
    assert.equal(await page.textContent('[data-testid="diagnostics-text"]'), copied);
    assert.match(await page.textContent('[data-testid="third-party"]'), /RNNoise BSD-3-Clause.*rnnoise-wasm Apache-2\.0/s);
    await context.close();
  });

  it('streamer mode hides the text', async () => {
    const storage = { 'vellum.prefs.v1': JSON.stringify({ streamerMode: true }) };
    const { page, context } = await openPage(env, shellPlan({ storage, ops: { 'app.status': { value: loggedIn }, 'guild.list': { value: [] } } }));
    await page.click('[data-testid="user-bar"] .icon-button');
    await page.click('.settings-entry[data-entry="about"]');
    await page.waitForSelector('[data-testid="diagnostics-masked"]');
    assert.equal(await page.locator('[data-testid="diagnostics-text"]').count(), 0);
    await context.close();
  });
});
