import { it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, coreOps, describeInChromium, okStatus, openPage, shellPlan } from './harness.mjs';

const session = { handle: 'alice@home.example', account_id: 'A1', device_id: 1, origin: 'https://home.example', instance_id: 'I', profile: { handle: 'alice@home.example', display_name: 'Alice', description_md: '', avatar_sha256: null, pv: 1 } };
const loggedIn = okStatus({ profile: { state: 'logged_in', handle: 'alice@home.example', origin: 'https://home.example' }, session });
const profile = { handle: 'alice@home.example', display_name: 'Alice', description_md: '', avatar_sha256: null, pv: 1 };

async function openSettingsAt(page, entry) {
  await page.waitForSelector('[data-testid="user-bar"]');
  await page.click('[data-testid="user-bar"] .icon-button');
  await page.waitForSelector('[data-testid="settings-window"]');
  if (entry) {
    await page.click(`.settings-entry[data-entry="${entry}"]`);
    await page.waitForSelector(`[data-testid="settings-panel-${entry}"]`);
  }
}

const focused = (page) => page.evaluate(() => ({ id: document.activeElement?.dataset?.testid ?? null, label: document.activeElement?.getAttribute('aria-label') ?? null, text: document.activeElement?.textContent ?? null }));

describeInChromium('settings window', (env) => {
  const plan = (over = {}) => shellPlan({ ...over, ops: { 'app.status': { value: loggedIn }, 'profile.get': { value: profile }, 'guild.list': { value: [] }, ...over.ops } });

  it('opens on its entry with the focus there, lists the groups in order, and gives the focus back on closing', async () => {
    const { page, context, errors } = await openPage(env, plan());
    await openSettingsAt(page);
    const groups = await page.$$eval('.settings-group', (gs) => gs.map((g) => g.dataset.group));
    assert.deepEqual(groups.slice(0, 2), ['user', 'app']);
    const ids = await page.$$eval('.settings-entry', (bs) => bs.map((b) => b.dataset.entry));
    assert.deepEqual(ids.slice(0, 8), ['accounts', 'profile', 'appearance', 'accessibility', 'voice', 'video', 'notifications', 'trustedlinks']);
    assert.equal((await focused(page)).text, 'My account');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="settings-window"]', { state: 'detached' });
    await page.waitForFunction(() => document.activeElement?.closest('[data-testid="user-bar"]') !== null);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('an edited profile keeps the window open: Escape, the close button and another entry shake the bar; reset then Escape closes', async () => {
    const { page, context } = await openPage(env, plan());
    await openSettingsAt(page, 'profile');
    await page.waitForFunction(() => document.querySelector('[data-testid="profile-name"]')?.value === 'Alice');
    await page.fill('[data-testid="profile-name"]', 'Alicia');
    await page.waitForSelector('[data-testid="unsaved-bar"]');
    for (const leave of [() => page.keyboard.press('Escape'), () => page.click('[data-testid="settings-close"]'), () => page.click('.settings-entry[data-entry="appearance"]')]) {
      await leave();
      await page.waitForSelector('[data-testid="unsaved-bar"][data-shake="true"]');
      assert.equal(await page.locator('[data-testid="settings-panel-profile"]').count(), 1);
      // the mark goes after its 700 ms, ready for the next call
      await page.waitForSelector('[data-testid="unsaved-bar"]:not([data-shake])');
    }
    await page.click('[data-testid="unsaved-reset"]');
    await page.waitForSelector('[data-testid="unsaved-bar"]', { state: 'detached' });
    assert.equal(await page.inputValue('[data-testid="profile-name"]'), 'Alice');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="settings-window"]', { state: 'detached' });
    await context.close();
  });

  it('save all tries every form together, waits for both, and keeps the bar for the one that failed', async () => {
    const { page, context } = await openPage(env, plan({ ops: { 'profile.update': { delayMs: 1500, value: { ...profile, display_name: 'Alicia', pv: 2 } } } }));
    await openSettingsAt(page, 'profile');
    await page.waitForFunction(() => document.querySelector('[data-testid="profile-name"]')?.value === 'Alice');
    await page.fill('[data-testid="profile-name"]', 'Alicia');
    await page.evaluate(() => window.__brindleHooks.markUnsaved('other', { fail: true, ms: 4000 }));
    await page.click('[data-testid="unsaved-save"]');
    // both buttons wait for the slower of the two (slow enough that a loaded machine still looks in time)
    assert.equal(await page.isDisabled('[data-testid="unsaved-save"]'), true);
    await page.waitForFunction(() => window.__unsavedCalls?.includes('save other'));
    await page.waitForSelector('[data-testid="profile-status"]');
    assert.equal(await page.isDisabled('[data-testid="unsaved-reset"]'), true);
    await page.waitForSelector('[data-testid="unsaved-save"]:not([disabled])');
    assert.deepEqual(coreOps(await calls(page), 'profile.update').map((c) => c.args.req.display_name), ['Alicia']);
    // the failed form is still unsaved: the window still refuses to close
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="unsaved-bar"][data-shake="true"]');
    await context.close();
  });

  it('trusted links: removing the last of three focuses the new last button, the only one the heading; failures keep the list', async () => {
    const sites = ['a.example', 'b.example', 'c.example'];
    const { page, context } = await openPage(env, plan({ commands: { trusted_sites_list: { value: sites }, trusted_sites_remove: { steps: [{ value: ['a.example', 'b.example'] }, { error: 'bad host' }, { value: ['a.example'] }, { value: [] }] } } }));
    await openSettingsAt(page, 'trustedlinks');
    await page.waitForSelector('[data-testid="trustedlinks-list"] li >> nth=2');
    await page.click('[aria-label="Remove c.example"]');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="trustedlinks-list"] li').length === 2);
    assert.equal((await focused(page)).label, 'Remove b.example');
    await page.waitForSelector('[data-testid="toast"][data-key="trustedlinks.removed_toast"]');
    // a refused removal shows the failure and leaves the rows
    await page.click('[aria-label="Remove b.example"]');
    await page.waitForSelector('[data-testid="toast"][data-key="trustedlinks.failed"]');
    assert.equal(await page.locator('[data-testid="trustedlinks-list"] li').count(), 2);
    await page.click('[aria-label="Remove b.example"]');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="trustedlinks-list"] li').length === 1);
    // with one site left there is nothing to clear
    assert.equal(await page.locator('[data-testid="trustedlinks-clear"]').count(), 0);
    await page.click('[aria-label="Remove a.example"]');
    await page.waitForSelector('[data-testid="trustedlinks-empty"]');
    assert.equal((await focused(page)).id, 'trustedlinks-heading');
    const removed = (await calls(page)).filter((c) => c.cmd === 'trusted_sites_remove').map((c) => c.args.host);
    assert.deepEqual(removed, ['c.example', 'b.example', 'b.example', 'a.example']);
    await context.close();
  });

  it('trusted links: clearing focuses the heading; an answer that is not a list, or none, reads as unavailable', async () => {
    const cases = [
      ['not a list', { value: { sites: ['a.example'] } }],
      ['a list of numbers', { value: [1, 2] }],
      ['a failure', { error: 'no' }],
    ];
    for (const [name, answer] of cases) {
      const { page, context } = await openPage(env, plan({ commands: { trusted_sites_list: answer } }));
      await openSettingsAt(page, 'trustedlinks');
      await page.waitForSelector('[data-testid="trustedlinks-unavailable"]');
      assert.equal(await page.locator('[data-testid="trustedlinks-list"]').count(), 0, name);
      await context.close();
    }
    const { page, context } = await openPage(env, plan({ commands: { trusted_sites_list: { value: ['a.example', 'b.example'] }, trusted_sites_clear: { value: [] } } }));
    await openSettingsAt(page, 'trustedlinks');
    await page.click('[data-testid="trustedlinks-clear"]');
    await page.waitForSelector('[data-testid="trustedlinks-empty"]');
    assert.equal((await focused(page)).id, 'trustedlinks-heading');
    await page.waitForSelector('[data-testid="toast"][data-key="trustedlinks.cleared_toast"]');
    await context.close();
  });

  it('the zoom slider dragged from 100 to 160 stores 160 once; reset sends 100', async () => {
    const { page, context } = await openPage(env, plan());
    await openSettingsAt(page, 'appearance');
    const box = await page.locator('[data-testid="zoom-slider"]').boundingBox();
    const at = (pct) => box.x + 8 + ((box.width - 16) * (pct - 80)) / 120;
    const y = box.y + box.height / 2;
    await page.mouse.move(at(100), y);
    await page.mouse.down();
    for (const pct of [110, 120, 130, 140, 150, 160]) await page.mouse.move(at(pct), y, { steps: 3 });
    // dragging moves the shown value only
    assert.equal(await page.textContent('[data-testid="zoom-value"]'), '160%');
    assert.deepEqual(await calls(page, (c) => c.cmd === 'set_zoom').then((l) => l.map((c) => c.args.pct)), [100]);
    await page.mouse.up();
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('vellum.prefs.v1') ?? '{}').zoomPct === 160);
    const zooms = () => calls(page, (c) => c.cmd === 'set_zoom').then((l) => l.map((c) => c.args.pct));
    assert.deepEqual(await zooms(), [100, 160]);
    await page.click('[data-testid="zoom-reset"]');
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'set_zoom').length === 3);
    assert.deepEqual(await zooms(), [100, 160, 100]);
    assert.equal(await page.isDisabled('[data-testid="zoom-reset"]'), true);
    await context.close();
  });

  it('the theme swatches are one radio group: Arrow Right from pink wraps to indigo, End and Home jump', async () => {
    const storage = { 'vellum.prefs.v1': JSON.stringify({ theme: 'pink' }) };
    const { page, context } = await openPage(env, plan({ storage }));
    await openSettingsAt(page, 'appearance');
    const tabbable = await page.$$eval('[data-testid="theme-swatches"] [role="radio"]', (rs) => rs.filter((r) => r.tabIndex === 0).map((r) => r.dataset.choice));
    assert.deepEqual(tabbable, ['pink']);
    await page.focus('[data-choice="pink"]');
    const steps = [['ArrowRight', 'indigo'], ['ArrowLeft', 'pink'], ['Home', 'indigo'], ['ArrowDown', 'teal'], ['End', 'pink'], ['Control+ArrowRight', 'pink']];
    for (const [key, want] of steps) {
      await page.keyboard.press(key);
      const got = await page.evaluate(() => ({ focus: document.activeElement?.dataset.choice, theme: document.documentElement.dataset.theme, checked: document.querySelector('[data-testid="theme-swatches"] [aria-checked="true"]')?.dataset.choice }));
      assert.deepEqual(got, { focus: want, theme: want, checked: want }, key);
    }
    await context.close();
  });
});
