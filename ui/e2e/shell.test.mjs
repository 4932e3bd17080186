import { it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, coreOps, describeInChromium, okStatus, openPage, shellPlan } from './harness.mjs';

const HOST = { origin: 'https://h.example', host: 'h.example', port: null, pin: 'PIN', lan: '192.168.1.20:8443' };
const session = { handle: 'alice@h.example', account_id: 'A1', device_id: 1, origin: 'https://h.example', instance_id: 'I', profile: { handle: 'alice@h.example', display_name: 'Alice', description_md: '', avatar_sha256: null, pv: 1 } };
const loggedIn = okStatus({ profile: { state: 'logged_in', handle: 'alice@h.example', origin: 'https://h.example' }, session });
const boundOut = okStatus({ profile: { state: 'bound_logged_out', handle: 'alice@h.example', origin: 'https://h.example' } });
const windowCalls = (page) => calls(page, (c) => c.cmd === 'window_control').then((l) => l.map((c) => c.args.action));

describeInChromium('title bar and closing during a call', (env) => {
  it('presses on the bar: a drag, a double click, a right click, the buttons; the streamer chip swallows its double click', async () => {
    const storage = { 'vellum.prefs.v1': JSON.stringify({ streamerMode: true }) };
    const { page, context } = await openPage(env, shellPlan({ storage }));
    await page.waitForSelector('[data-testid="titlebar-drag"]');
    assert.deepEqual(await windowCalls(page), ['state']);
    const bar = await page.evaluate(() => {
      const h = document.querySelector('[data-testid="titlebar"]');
      const r = h.getBoundingClientRect();
      const widths = [...h.querySelectorAll('.titlebar-button')].map((b) => b.getBoundingClientRect().width);
      return { height: r.height, z: getComputedStyle(h).zIndex, widths, tab: [...h.querySelectorAll('.titlebar-button')].map((b) => b.tabIndex), label: h.getAttribute('aria-label') };
    });
    assert.deepEqual(bar, { height: 32, z: '2000', widths: [46, 46, 46], tab: [-1, -1, -1], label: 'Title bar' });
    await page.click('[data-testid="titlebar-drag"]');
    await page.dblclick('[data-testid="titlebar-drag"]');
    await page.click('[data-testid="titlebar-drag"]', { button: 'right' });
    await page.dblclick('[data-testid="titlebar-streamer"]');
    for (const b of ['minimize', 'maximize', 'close']) await page.click(`[data-testid="titlebar-${b}"]`);
    // a double click is a press, then a second press that toggles
    assert.deepEqual(await windowCalls(page), ['state', 'start_drag', 'start_drag', 'toggle_maximize', 'system_menu', 'minimize', 'toggle_maximize', 'close']);
    await context.close();
  });

  it('follows the state answer and the shell-window events, ignoring values that are not booleans', async () => {
    const { page, context } = await openPage(env, shellPlan({ commands: { window_control: { value: { maximized: true, focused: false, system_caption: false } } } }));
    const attrs = () => page.evaluate(() => {
      const h = document.querySelector('[data-testid="titlebar"]');
      return [h.dataset.maximized, h.dataset.focused, h.querySelector('[data-testid="titlebar-maximize"]')?.getAttribute('aria-label')];
    });
    await page.waitForSelector('[data-testid="titlebar"][data-maximized="true"]');
    assert.deepEqual(await attrs(), ['true', 'false', 'Restore']);
    await page.evaluate(() => window.__emit('shell-window', { maximized: 'false', focused: 1 }));
    await page.evaluate(() => window.__emit('shell-window', { focused: true }));
    await page.waitForSelector('[data-testid="titlebar"][data-focused="true"]');
    assert.deepEqual(await attrs(), ['true', 'true', 'Restore']);
    await page.evaluate(() => window.__emit('shell-window', { maximized: false }));
    await page.waitForSelector('[data-testid="titlebar"][data-maximized="false"]');
    assert.equal((await attrs())[2], 'Maximise');
    await context.close();
  });

  it('a desktop-drawn caption leaves out the three buttons and the drag region', async () => {
    const { page, context } = await openPage(env, shellPlan({ commands: { window_control: { value: { maximized: false, focused: true, system_caption: true } } } }));
    await page.waitForSelector('[data-testid="titlebar"][data-system-caption="true"]');
    assert.equal(await page.locator('.titlebar-button, [data-testid="titlebar-drag"]').count(), 0);
    await page.dblclick('[data-testid="titlebar"]', { position: { x: 400, y: 16 } });
    assert.deepEqual(await windowCalls(page), ['state']);
    await context.close();
  });

  it('two close requests show one dialog and acknowledge twice; Stay keeps the window, Escape too, Quit confirms', async () => {
    const { page, context } = await openPage(env, shellPlan());
    await page.waitForSelector('[data-testid="titlebar"]');
    await page.evaluate(() => {
      window.__emit('shell-close-requested', null);
      window.__emit('shell-close-requested', null);
    });
    await page.waitForSelector('[data-testid="close-call-dialog"]');
    assert.equal(await page.locator('[data-testid="close-call-dialog"]').count(), 1);
    assert.deepEqual(await windowCalls(page), ['state', 'close_ack', 'close_ack']);
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'close-call-stay');
    await page.click('[data-testid="close-call-stay"]');
    await page.waitForSelector('[data-testid="close-call-dialog"]', { state: 'detached' });
    await page.evaluate(() => window.__emit('shell-close-requested', null));
    await page.waitForSelector('[data-testid="close-call-dialog"]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="close-call-dialog"]', { state: 'detached' });
    await page.evaluate(() => window.__emit('shell-close-requested', null));
    await page.click('[data-testid="close-call-quit"]');
    await page.waitForSelector('[data-testid="close-call-dialog"]', { state: 'detached' });
    assert.deepEqual(await windowCalls(page), ['state', 'close_ack', 'close_ack', 'close_ack', 'close_ack', 'close_confirmed']);
    await context.close();
  });
});

describeInChromium('deep links', (env) => {
  const parsed = {
    'brindle://h.example/signup#code=REG&invite=INV': { host: HOST, kind: { kind: 'signup', code: 'REG', invite: 'INV' } },
    'brindle://h.example/i/INV': { host: HOST, kind: { kind: 'invite', code: 'INV' } },
  };
  // link.parse answers from the table; anything else is refused as the core refuses it
  const open = async (status, links, over = {}) => {
    const parse = links.length && parsed[links.at(-1)] ? { value: parsed[links.at(-1)] } : { error: { code: 'link_invalid', server: null, detail: null } };
    const plan = shellPlan({ commands: { deep_link_take: { steps: links.map((l) => ({ value: l })) } }, ops: { 'app.status': { value: status }, 'guild.list': { value: [] }, 'link.parse': parse, 'invite.preview': { error: { code: 'network', server: null, detail: null } }, ...over } });
    return openPage(env, plan);
  };

  it('a sign-up link with an invite, logged in: the dialog, then the join dialog with the rebuilt link', async () => {
    const { page, context } = await open(loggedIn, [null, 'brindle://h.example/signup#code=REG&invite=INV']);
    await page.waitForSelector('[data-testid="layout"]');
    await page.evaluate(() => window.__emit('shell-deep-link', null));
    await page.waitForSelector('[data-testid="deeplink-has-account"]');
    await page.click('[data-testid="has-account-open"]');
    await page.waitForSelector('[data-testid="join-dialog"]');
    await page.waitForFunction(() => window.__calls.some((c) => c.args?.req?.op === 'invite.preview'));
    assert.deepEqual(coreOps(await calls(page), 'invite.preview').map((c) => c.args.req.text), ['https://h.example/i/INV#pin=PIN&lan=192.168.1.20:8443']);
    await context.close();
  });

  it('on a fresh profile a sign-up link opens the sign-up form with its code; an invite link shows the needs-signup banner', async () => {
    let r = await open(okStatus(), ['brindle://h.example/signup#code=REG&invite=INV']);
    await r.page.waitForSelector('[data-testid="signup-form"]');
    assert.equal(await r.page.inputValue('[data-testid="signup-code"]'), 'REG');
    await r.context.close();
    r = await open(okStatus(), ['brindle://h.example/i/INV']);
    await r.page.waitForSelector('[data-testid="needs-signup"]');
    await r.context.close();
  });

  it('an invite link on the login page of a bound profile opens in the join dialog right after the login', async () => {
    const { page, context } = await open(boundOut, ['brindle://h.example/i/INV'], { 'app.status': { steps: [{ value: boundOut }, { value: loggedIn }] }, 'account.login': { value: { kind: 'ok' } } });
    await page.waitForSelector('[data-testid="login-form"]');
    // it waits: nothing is parsed before the login
    assert.equal(coreOps(await calls(page), 'link.parse').length, 0);
    await page.fill('[data-testid="login-password"]', 'my password here');
    await page.click('[data-testid="login-submit"]');
    await page.waitForSelector('[data-testid="join-dialog"]');
    await page.waitForFunction(() => window.__calls.some((c) => c.args?.req?.op === 'invite.preview'));
    assert.deepEqual(coreOps(await calls(page), 'invite.preview').map((c) => c.args.req.text), ['https://h.example/i/INV#pin=PIN&lan=192.168.1.20:8443']);
    await context.close();
  });

  it('a link the core refuses (1 MB of text) shows the warning and nothing else', async () => {
    const { page, context } = await open(loggedIn, ['brindle://' + 'a'.repeat(1_000_000)]);
    await page.waitForSelector('[data-testid="toast"][data-key="deeplink.invalid"]');
    assert.equal(await page.locator('[data-testid="join-dialog"], [data-testid="deeplink-has-account"]').count(), 0);
    await context.close();
  });
});
