import { it } from 'node:test';
import assert from 'node:assert/strict';
import { appInfoAnswer, calls, coreOps, describeInChromium, okStatus, openPage, shellPlan, shotPath } from './harness.mjs';

describeInChromium('pages in headless chromium', (env) => {

  async function ready(page) {
    await page.waitForSelector('[data-testid="app-ready"][data-boot="ready"]');
  }

  async function noViolations(page) {
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
  }

  it('outside the shell shows the start-up error with the internal error, in the browser language', async () => {
    const { page, context, errors } = await openPage(env, { inShell: false });
    await page.waitForSelector('[data-testid="boot-error"]');
    assert.equal(await page.getAttribute('[data-testid="boot-error-text"]', 'data-key'), 'errors.internal');
    assert.equal(await page.textContent('[data-testid="boot-error-text"]'), 'Internal app error.');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.title(), 'Brindle');
    await page.screenshot({ path: shotPath('error-page.png') });
    await noViolations(page);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('the splash shows while the status loads', async () => {
    const { page, context } = await openPage(env, shellPlan({ commands: { app_info: { value: appInfoAnswer({ ui_language: 'fr-FR' }) } }, ops: { 'app.status': { value: okStatus(), delayMs: 4000 } } }));
    await page.waitForSelector('[data-testid="splash"]');
    assert.equal(await page.textContent('[data-testid="splash"] p'), 'Chargement…');
    await page.screenshot({ path: shotPath('splash.png') });
    await context.close();
  });

  it('an app_info slower than 1.5 s leaves the language to the browser', async () => {
    const plan = shellPlan({ commands: { app_info: { value: appInfoAnswer({ ui_language: 'fr-FR' }), delayMs: 3000 } } });
    const { page, context } = await openPage(env, plan, { locale: 'en-US' });
    await ready(page);
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    await context.close();
  });

  it('a quick app_info sets the language', async () => {
    const plan = shellPlan({ commands: { app_info: { value: appInfoAnswer({ ui_language: 'fr-CH' }) } } });
    const { page, context } = await openPage(env, plan, { locale: 'en-US' });
    await ready(page);
    assert.equal(await page.getAttribute('html', 'lang'), 'fr');
    await noViolations(page);
    await context.close();
  });

  it('a lagged event stream reloads the status once', async () => {
    const { page, context } = await openPage(env, shellPlan());
    await ready(page);
    assert.equal(coreOps(await calls(page), 'app.status').length, 1);
    await page.evaluate(() => window.__emit('core-event-lagged', 7));
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'core_call' && c.args.req.op === 'app.status').length === 2);
    await page.waitForTimeout(200);
    assert.equal(coreOps(await calls(page), 'app.status').length, 2);
    await context.close();
  });

  it('"system" in the profile with "en" stored sends one settings.set', async () => {
    const plan = shellPlan({ storage: { 'vellum.lang': 'en' }, commands: { app_info: { value: appInfoAnswer({ ui_language: 'fr-FR' }) } } });
    const { page, context } = await openPage(env, plan);
    await ready(page);
    await page.waitForTimeout(100);
    assert.deepEqual(coreOps(await calls(page), 'settings.set').map((c) => c.args.req), [{ op: 'settings.set', patch: { language: 'en' } }]);
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    await context.close();
  });

  it('Ctrl+wheel and Ctrl+"+" zoom by one step and show the toast', async () => {
    const { page, context } = await openPage(env, shellPlan());
    await ready(page);
    const zooms = async () => (await calls(page, (c) => c.cmd === 'set_zoom')).map((c) => c.args.pct);
    assert.deepEqual(await zooms(), [100]);
    await page.mouse.move(400, 400);
    await page.keyboard.down('Control');
    await page.mouse.wheel(0, -100);
    await page.keyboard.up('Control');
    await page.waitForSelector('[data-testid="toast"][data-key="app.zoom.changed"]');
    assert.deepEqual(await zooms(), [100, 110]);
    assert.equal(await page.textContent('[data-testid="toast"] .toast-text'), 'Zoom: 110%');
    await page.keyboard.press('Control+Minus');
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'set_zoom').length === 3);
    await page.keyboard.press('Control+Equal');
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'set_zoom').length === 4);
    assert.deepEqual(await zooms(), [100, 110, 100, 110]);
    // the zoom toast is replaced, not stacked
    assert.equal(await page.locator('[data-testid="toast"]').count(), 1);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('vellum.prefs.v1')).zoomPct);
    assert.equal(stored, 110);
    await context.close();
  });

  it('a file dropped on the title bar does nothing and the page never navigates', async () => {
    const { page, context } = await openPage(env, shellPlan());
    await ready(page);
    const before = page.url();
    const outcome = await page.evaluate(() => {
      const bar = document.querySelector('[data-testid="titlebar"]');
      const dt = new DataTransfer();
      dt.items.add(new File(['hello'], 'note.txt', { type: 'text/plain' }));
      const over = new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true });
      bar.dispatchEvent(over);
      const drop = new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true });
      bar.dispatchEvent(drop);
      return { effect: dt.dropEffect, overCancelled: over.defaultPrevented, dropCancelled: drop.defaultPrevented };
    });
    assert.deepEqual(outcome, { effect: 'none', overCancelled: true, dropCancelled: true });
    await page.waitForTimeout(200);
    assert.equal(page.url(), before);
    await context.close();
  });

  it('a fifth toast drops the oldest', async () => {
    const { page, context } = await openPage(env, shellPlan());
    await ready(page);
    await page.evaluate(() => {
      for (const k of ['chat.toast.copied', 'chat.toast.link_copied', 'chat.toast.saved', 'guilds.invite.copied_toast', 'trustedlinks.cleared_toast']) window.__brindleHooks.showToast(k, 'ok', 0);
    });
    const keys = await page.$$eval('[data-testid="toast"]', (els) => els.map((e) => e.dataset.key));
    assert.deepEqual(keys, ['chat.toast.link_copied', 'chat.toast.saved', 'guilds.invite.copied_toast', 'trustedlinks.cleared_toast']);
    await context.close();
  });

  it('Escape closes the dialog, not the tooltip', async () => {
    const { page, context } = await openPage(env, shellPlan());
    await ready(page);
    await page.evaluate(() => window.__brindleHooks.openProbe());
    await page.waitForSelector('[data-testid="probe-dialog"]');
    // the anchor sits under the dialog's backdrop, so show its tooltip by focus
    await page.evaluate(() => {
      const a = document.querySelector('[data-testid="probe-anchor"]');
      a.dispatchEvent(new PointerEvent('pointerover', { bubbles: true }));
      a.dispatchEvent(new PointerEvent('pointerenter', { bubbles: false }));
    });
    await page.waitForSelector('[role="tooltip"]');
    const z = await page.evaluate(() => ({
      dialog: Number(document.querySelector('[data-testid="probe-dialog"]').parentElement.style.zIndex),
      tooltip: Number(document.querySelector('[role="tooltip"]').style.zIndex),
    }));
    assert.ok(z.tooltip > z.dialog, JSON.stringify(z));
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="probe-dialog"]', { state: 'detached' });
    await context.close();
  });

  it('keeps the preferences across a reload and applies the theme', async () => {
    const { page, context } = await openPage(env, shellPlan({ storage: { 'vellum.prefs.v1': JSON.stringify({ theme: 'teal', zoomPct: 137 }) } }));
    await ready(page);
    assert.equal(await page.getAttribute('html', 'data-theme'), 'teal');
    assert.deepEqual((await calls(page, (c) => c.cmd === 'set_zoom')).map((c) => c.args.pct), [140]);
    const accent = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());
    assert.equal(accent, '#0b8186');
    await context.close();
  });

  it('a failed status shows its error, and the retry loads it again', async () => {
    const plan = shellPlan({ ops: { 'app.status': { error: { code: 'profile_locked', server: null, detail: null } } } });
    const { page, context } = await openPage(env, plan);
    await page.waitForSelector('[data-testid="boot-error"]');
    assert.equal(await page.textContent('[data-testid="boot-error-text"]'), 'This profile is already open in another Brindle window.');
    await page.click('[data-testid="boot-error"] .button-primary');
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'core_call' && c.args.req.op === 'app.status').length === 2);
    await noViolations(page);
    await context.close();
  });
});
