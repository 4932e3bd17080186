import { it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, coreOps, describeInChromium, okStatus, openPage, shellPlan } from './harness.mjs';
import { channel, fullGuild, member } from './fixtures/guild.mjs';

const H = 'https://chat.test';
const ME = '01HQ0000000000000000000001';
const G1 = '01HQG00000000000000000000A';
const T1 = '01HQC00000000000000000000A';
const guild = fullGuild({ id: G1, name: 'Studio', owner_id: ME, perms: String(1 + 2 + 4 + 8), channels: [channel(T1, G1, 'text', 'general', 0)], members: [member(ME, G1, 'Me', 'chat.test')] });
// the page tests keep their hooks through app_info; the status says this is a build that updates
const status = okStatus({ test_hooks: false, profile: { state: 'logged_in' }, session: { handle: 'me@chat.test', origin: H, account_id: 'ACC', profile: null } });
const offer = (over = {}) => ({ version: '1.2.0', current: '0.1.3', size: 5_242_880, notes: { fr: 'Nouveautés', en: 'What changed' }, staged: false, ...over });
const T0 = new Date('2026-03-01T10:00:00Z').getTime();

const banner = (page) => page.evaluate(() => document.querySelector('[data-testid="update-banner"]')?.dataset.view ?? null);
const ops = (page, op) => calls(page).then((l) => coreOps(l, op).length);

function plan(ops = {}, over = {}) {
  return shellPlan({ ...over, ops: { 'app.status': { value: status }, 'guild.list': { value: [] }, 'update.ack': { value: null }, 'update.status': { value: { current: '0.1.3', last_result: null } }, 'update.check': { value: { state: 'up_to_date', current: '0.1.3' } }, ...ops } });
}

describeInChromium('updates', (env) => {
  it('walks the banner through its views by priority', async () => {
    const notes = '**not bold** ' + 'line\n'.repeat(200_000);
    const { page, context, errors } = await openPage(
      env,
      plan({
        'update.status': { value: { current: '0.1.3', last_result: { ok: false, from: '0.1.2', to: '0.1.3', rolled_back: false, reason: 'crashed_on_start', at_ms: 1 } } },
        'update.check': { value: { state: 'available', offer: offer({ notes: { fr: '', en: notes } }) } },
        'update.download': { delayMs: 1000, value: { state: 'ok' } },
        'update.install': { delayMs: 1000, value: { state: 'ok' } },
      }),
      { clock: T0 },
    );
    await page.waitForSelector('[data-testid="update-banner"][data-view="result"]');
    assert.match(await page.textContent('[data-testid="update-banner"]'), /from 0\.1\.2 to 0\.1\.3 failed: the new version crashed on start.*did not start: the previous one is kept/);
    await page.click('[data-testid="update-ok"]');
    await page.waitForSelector('[data-testid="update-banner"]', { state: 'detached' });
    assert.equal(await ops(page, 'update.ack'), 1);
    await page.clock.runFor(10_000);
    await page.waitForSelector('[data-testid="update-banner"][data-view="available"]');
    // the notes are text in a scrolling box, never markdown, in the language shown
    await page.click('[data-testid="update-notes-toggle"]');
    const shown = await page.evaluate(() => {
      const n = document.querySelector('[data-testid="update-banner-notes"]');
      return { lang: n.lang, strong: n.querySelector('strong') !== null, scrolls: n.scrollHeight > n.clientHeight, start: n.textContent.slice(0, 12) };
    });
    assert.deepEqual(shown, { lang: 'en', strong: false, scrolls: true, start: '**not bold**' });
    await page.click('[data-testid="update-install"]');
    await page.waitForSelector('[data-testid="update-banner"][data-view="downloading"]');
    await page.clock.runFor(1000);
    await page.waitForSelector('[data-testid="update-banner"][data-view="installing"]');
    await page.clock.runFor(1000);
    // the shell took the install but the page lives on: after 25 s it is the lost handover
    await page.clock.runFor(25_000);
    await page.waitForSelector('[data-testid="update-banner"][data-view="error"]');
    assert.equal(await page.getAttribute('[data-testid="update-failure"]', 'data-key'), 'updates.error.handover');
    // Escape: the error closes, the ready offer is postponed
    await page.focus('[data-testid="update-retry"]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="update-banner"][data-view="ready"]');
    await page.focus('[data-testid="update-install"]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="update-banner"]', { state: 'detached' });
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('no banner during a call, the install buttons wait for its end', async () => {
    const { page, context } = await openPage(env, plan({ 'update.check': { value: { state: 'available', offer: offer() } } }), { clock: T0 });
    await page.waitForFunction(() => window.__brindleHooks);
    await page.clock.runFor(10_000);
    await page.waitForSelector('[data-testid="update-banner"][data-view="available"]');
    await page.evaluate(() => window.__brindleHooks.setVoicePhase('connected'));
    await page.waitForSelector('[data-testid="update-banner"]', { state: 'detached' });
    await page.click('[data-testid="user-bar"] .icon-button');
    await page.click('.settings-entry[data-entry="updates"]');
    await page.waitForSelector('[data-testid="updates-install"][disabled]');
    assert.match(await page.textContent('[data-testid="updates-section"]'), /Installing will wait for the end of the call/);
    await page.evaluate(() => window.__brindleHooks.setVoicePhase('idle'));
    await page.waitForSelector('[data-testid="updates-install"]:not([disabled])');
    assert.equal(await ops(page, 'update.download'), 0);
    await context.close();
  });

  it('what is new waits for the end of the call, then acknowledges', async () => {
    const result = { ok: true, from: '0.1.2', to: '0.1.3', rolled_back: false, reason: null, at_ms: 1, notes: { fr: 'Nouveautés', en: 'Faster start' } };
    const { page, context } = await openPage(env, plan({ 'update.status': { delayMs: 500, value: { current: '0.1.3', last_result: result } } }), { clock: T0 });
    await page.waitForFunction(() => window.__brindleHooks);
    await page.evaluate(() => window.__brindleHooks.setVoicePhase('joining'));
    await page.clock.runFor(1000);
    await page.waitForFunction(() => window.__calls.some((c) => c.args?.req?.op === 'update.status'));
    assert.equal(await page.locator('[data-testid="whats-new"]').count(), 0);
    assert.equal(await ops(page, 'update.ack'), 0);
    await page.evaluate(() => window.__brindleHooks.setVoicePhase('idle'));
    await page.waitForSelector('[data-testid="whats-new"]');
    assert.equal(await page.textContent('[data-testid="whats-new-notes"]'), 'Faster start');
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'whats-new-ok');
    assert.equal(await ops(page, 'update.ack'), 1);
    await page.click('[data-testid="whats-new-ok"]');
    await page.waitForSelector('[data-testid="whats-new"]', { state: 'detached' });
    await context.close();
  });

  it('with automatic install on, typing in the composer holds the install; after two minutes the banner shows instead', async () => {
    const storage = { 'vellum.prefs.v1': JSON.stringify({ autoInstallUpdates: true }) };
    const { page, context } = await openPage(env, plan({ 'update.check': { value: { state: 'available', offer: offer() } }, 'message.list': { value: [] }, 'typing.start': { value: null }, 'host.limits': { value: { message_chars: 4000, max_upload_mb: 100 } } }, { storage }), { clock: T0 });
    await page.waitForSelector('[data-testid="guild-rail"]');
    await page.waitForFunction(() => window.__calls.some((c) => c.args?.req?.op === 'guild.list'));
    await page.evaluate((ev) => window.__emit('core-event', ev), { type: 'guild.ready', host: H, user_id: ME, guilds: [guild] });
    await page.click('[data-testid="guild-rail"] [aria-label="Studio"]').catch(() => {});
    await page.waitForSelector('[data-composer-input]');
    await page.click('[data-composer-input]');
    await page.keyboard.type('hello there');
    await page.clock.runFor(10_000);
    for (let t = 0; t < 100; t += 10) {
      await page.keyboard.type('.');
      await page.clock.runFor(10_000);
    }
    assert.equal(await ops(page, 'update.download'), 0);
    assert.equal(await banner(page), null);
    // two minutes after the start the automatic install gives up: the offer shows
    await page.clock.runFor(15_000);
    await page.waitForSelector('[data-testid="update-banner"][data-view="available"]');
    assert.equal(await ops(page, 'update.download'), 0);
    await context.close();
  });

  it('an idle page installs automatically once the last key is 8 s old', async () => {
    const storage = { 'vellum.prefs.v1': JSON.stringify({ autoInstallUpdates: true }) };
    const { page, context } = await openPage(env, plan({ 'update.check': { value: { state: 'available', offer: offer() } }, 'update.download': { value: { state: 'ok' } }, 'update.install': { value: { state: 'ok' } } }, { storage }), { clock: T0 });
    await page.waitForSelector('[data-testid="user-bar"]');
    await page.clock.runFor(5000);
    await page.keyboard.press('Shift');
    // the check at 10 s finds the key 5 s old: the gate waits and asks again 4 s later
    await page.clock.runFor(5000);
    await page.waitForFunction(() => window.__calls.some((c) => c.args?.req?.op === 'update.check'));
    assert.equal(await ops(page, 'update.download'), 0);
    await page.clock.runFor(4000);
    await page.waitForFunction(() => window.__calls.some((c) => c.args?.req?.op === 'update.install'));
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('vellum.update.autotry')));
    assert.equal(stored.version, '1.2.0');
    assert.equal(stored.auto, true);
    await context.close();
  });

  it('with test hooks in the status nothing about updates is asked', async () => {
    const { page, context } = await openPage(env, plan({ 'app.status': { value: { ...status, test_hooks: true } } }), { clock: T0 });
    await page.waitForSelector('[data-testid="user-bar"]');
    await page.clock.runFor(60_000);
    const asked = (await calls(page)).filter((c) => c.cmd === 'core_call' && c.args.req.op.startsWith('update.'));
    assert.deepEqual(asked, []);
    await context.close();
  });
});
