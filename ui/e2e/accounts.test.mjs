import { it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { calls, coreOps, describeInChromium, okStatus, openPage, shellPlan, shotPath } from './harness.mjs';

const HOME = { label: 'Maison', host: { origin: 'https://home.example', host: 'home.example', port: null, pin: 'HOMEPIN', lan: false } };
const OTHER = { origin: 'https://other.example', host: 'other.example', port: null, pin: null, lan: false };
const bound = (state) => ({ state, handle: 'alice@home.example', origin: 'https://home.example' });
const session = { handle: 'alice@home.example', account_id: 'A1', device_id: 1, origin: 'https://home.example', instance_id: 'I', profile: { handle: 'alice@home.example', display_name: 'Alice', description_md: '', avatar_sha256: null, pv: 1 } };
const loggedIn = okStatus({ profile: bound('logged_in'), session, home: HOME });
const serverError = (server) => ({ error: { code: 'server', server, detail: null } });

describeInChromium('account pages', (env) => {

  const view = (page) => page.getAttribute('[data-testid="auth-screen"]', 'data-view');

  it('each profile state has its view', async () => {
    const cases = [
      ['fresh', okStatus(), 'first-run', '[data-testid="first-run"]'],
      ['bound_logged_out', okStatus({ profile: bound('bound_logged_out'), home: HOME }), 'login', '[data-testid="login-form"][data-mode="bound"]'],
      ['damaged', okStatus({ profile: { state: 'damaged' } }), 'damaged', '[data-testid="profile-damaged"]'],
      ['older_copy', okStatus({ profile: { state: 'older_copy' } }), 'older-copy', '[data-testid="profile-older-copy"]'],
      ['replaced', okStatus({ profile: bound('replaced') }), 'replaced', '[data-testid="profile-replaced"] [data-testid="login-form"]'],
    ];
    for (const [state, status, v, selector] of cases) {
      const { page, context } = await openPage(env, shellPlan({ ops: { 'app.status': { value: status } } }));
      await page.waitForSelector(selector);
      assert.equal(await view(page), v, state);
      await page.screenshot({ path: shotPath(`auth-${state}.png`) });
      await context.close();
    }
    const { page, context } = await openPage(env, shellPlan({ ops: { 'app.status': { value: loggedIn } } }));
    await page.waitForSelector('[data-testid="layout"]');
    assert.equal(await page.locator('[data-testid="auth-screen"]').count(), 0);
    assert.match(await page.textContent('[data-testid="home-view"] h1'), /Alice/);
    await context.close();
  });

  it('a pasted invite on a fresh profile asks for a sign-up first', async () => {
    const plan = shellPlan({ ops: { 'link.parse': { value: { host: OTHER, kind: { kind: 'invite', code: 'abc' } } } } });
    const { page, context } = await openPage(env, plan);
    await page.fill('[data-testid="first-run-link"]', 'https://other.example/i/abc');
    await page.click('[data-testid="first-run"] button[type="submit"]');
    await page.waitForSelector('[data-testid="needs-signup"]');
    assert.equal(await page.locator('[data-testid="first-run"] .field-error').count(), 0);
    await context.close();
  });

  it('a sign-up link of the home origin takes the home pin, then registers, names and logs in', async () => {
    const home = okStatus({ home: HOME });
    const plan = shellPlan({
      ops: {
        'app.status': { steps: [{ value: home }, { value: loggedIn }] },
        'link.parse': { value: { host: { ...HOME.host, pin: null }, kind: { kind: 'signup', code: 'REG1', invite: 'INV' } } },
        'account.register': { value: null },
        'profile.update': { value: { handle: 'alice@home.example', display_name: 'Alice', description_md: '', avatar_sha256: null, pv: 2 } },
      },
    });
    const { page, context } = await openPage(env, plan);
    await page.fill('[data-testid="first-run-link"]', 'https://home.example/signup#code=REG1&invite=INV');
    await page.click('[data-testid="first-run"] button[type="submit"]');
    await page.waitForSelector('[data-testid="signup-form"] [data-testid="signup-pinned"]');
    await page.fill('[data-testid="signup-handle"]', '  Alice ');
    assert.equal(await page.inputValue('[data-testid="signup-display"]'), 'Alice');
    await page.fill('[data-testid="signup-password"]', 'a quiet harbour at noon');
    await page.click('[data-testid="signup-submit"]');
    await page.waitForSelector('[data-testid="layout"]');
    const all = await calls(page);
    assert.deepEqual(coreOps(all, 'account.register').map((c) => c.args.req), [
      { op: 'account.register', host: { ...HOME.host, pin: 'HOMEPIN' }, code: 'REG1', handle: 'alice', password: 'a quiet harbour at noon' },
    ]);
    assert.deepEqual(coreOps(all, 'profile.update').map((c) => c.args.req), [{ op: 'profile.update', display_name: 'Alice', description_md: '' }]);
    // once logged in the guild screens start and ask for the guild list, and
    // the sign-up link's invite is checked in the join dialog
    await page.waitForSelector('[data-testid="join-dialog"]');
    // the guild list and the error-reporting question's status come with the logged-in layout
    const order = (await calls(page)).filter((c) => c.cmd === 'core_call' && c.args.req.op !== 'guild.list' && c.args.req.op !== 'system.wer_status').map((c) => c.args.req.op);
    assert.deepEqual(order.slice(order.indexOf('account.register')), ['account.register', 'profile.update', 'app.status', 'invite.preview']);
    assert.match(coreOps(await calls(page), 'invite.preview')[0].args.req.text, /INV/);
    await context.close();
  });

  it('a refused registration code is shown under the code field, with the focus there', async () => {
    const plan = shellPlan({ ops: { 'link.parse': { value: { host: OTHER, kind: { kind: 'signup', code: 'OLD' } } }, 'account.register': serverError('invalid_reg_code') } });
    const { page, context } = await openPage(env, plan);
    await page.fill('[data-testid="first-run-link"]', 'https://other.example/signup#code=OLD');
    await page.click('[data-testid="first-run"] button[type="submit"]');
    await page.fill('[data-testid="signup-handle"]', 'bob');
    await page.fill('[data-testid="signup-password"]', 'correct horse battery');
    await page.click('[data-testid="signup-submit"]');
    await page.waitForFunction(() => document.activeElement?.dataset.testid === 'signup-code');
    const err = await page.evaluate(() => document.getElementById(document.activeElement.getAttribute('aria-describedby').split(' ').pop()).textContent);
    assert.match(err, /registration code is not valid/);
    // the password stays after a failure
    assert.equal(await page.inputValue('[data-testid="signup-password"]'), 'correct horse battery');
    await context.close();
  });

  it('an account active elsewhere asks, and replacing sends replace_device', async () => {
    const plan = shellPlan({
      ops: {
        'app.status': { steps: [{ value: okStatus({ profile: bound('bound_logged_out'), home: HOME }) }, { value: loggedIn }] },
        'account.login': { steps: [{ value: { kind: 'device_exists', device_name: 'Old laptop', created_at: 0 } }, { value: { kind: 'ok' } }] },
      },
    });
    const { page, context } = await openPage(env, plan);
    await page.fill('[data-testid="login-password"]', 'my password here');
    await page.click('[data-testid="login-submit"]');
    await page.waitForSelector('[data-testid="device-exists-dialog"]');
    assert.equal(await page.textContent('[data-testid="device-exists-body"]'), 'This account is already active on "Old laptop" since ?.');
    await page.click('[data-testid="device-exists-confirm"]');
    await page.waitForSelector('[data-testid="layout"]');
    const logins = coreOps(await calls(page), 'account.login').map((c) => c.args.req);
    assert.deepEqual(logins, [
      { op: 'account.login', handle: 'alice@home.example', password: 'my password here', replace_device: false },
      { op: 'account.login', handle: 'alice@home.example', password: 'my password here', replace_device: true },
    ]);
    await context.close();
  });

  it('without a home instance the login form asks for a full handle', async () => {
    const { page, context, errors } = await openPage(env, shellPlan());
    await page.click('[data-testid="to-login"]');
    assert.equal(await page.getAttribute('[data-testid="login-form"]', 'data-mode'), 'other');
    assert.equal(await page.locator('[data-testid="other-server"]').count(), 0);
    assert.equal(await page.locator('[data-testid="login-link"]').count(), 1);
    assert.equal(await page.locator('.slot-error').count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('wrong credentials read per mode', async () => {
    const plan = shellPlan({ ops: { 'app.status': { value: okStatus({ home: HOME }) }, 'account.login': serverError('invalid_credentials') } });
    const { page, context } = await openPage(env, plan);
    await page.click('[data-testid="to-login"]');
    assert.equal(await page.getAttribute('[data-testid="login-form"]', 'data-mode'), 'home');
    await page.fill('[data-testid="login-handle"]', 'alice');
    await page.fill('[data-testid="login-password"]', 'not it at all');
    await page.click('[data-testid="login-submit"]');
    await page.waitForSelector('[data-testid="form-error"]');
    assert.equal(await page.getAttribute('[data-testid="form-error"]', 'data-key'), 'accounts.login.wrong-home');
    // drawn in the danger colour, not as a muted line of the card
    assert.equal(await page.$eval('[data-testid="form-error"]', (e) => getComputedStyle(e).color), 'rgb(232, 106, 106)');
    assert.deepEqual(coreOps(await calls(page), 'account.login').at(-1).args.req.host, HOME.host);
    // another server
    await page.click('[data-testid="other-server"]');
    assert.equal(await page.getAttribute('[data-testid="login-form"]', 'data-mode'), 'other');
    await page.fill('[data-testid="login-handle"]', 'alice@other.example');
    await page.fill('[data-testid="login-password"]', 'not it at all');
    await page.click('[data-testid="login-submit"]');
    await page.waitForSelector('[data-testid="form-error"]');
    assert.equal(await page.getAttribute('[data-testid="form-error"]', 'data-key'), 'errors.server.invalid_credentials');
    // a full handle of another instance in home mode sends nothing
    await page.click('[data-testid="other-server"]');
    const before = coreOps(await calls(page), 'account.login').length;
    await page.fill('[data-testid="login-handle"]', 'alice@other.example');
    await page.fill('[data-testid="login-password"]', 'whatever it is');
    await page.click('[data-testid="login-submit"]');
    await page.waitForFunction(() => document.activeElement?.dataset.testid === 'login-handle');
    assert.equal(coreOps(await calls(page), 'account.login').length, before);
    await context.close();
  });

  it('a reset code typed with dashes and blanks is joined into a link', async () => {
    const plan = shellPlan({
      ops: {
        'app.status': { steps: [{ value: okStatus({ profile: bound('bound_logged_out'), home: HOME }) }, { value: loggedIn }] },
        'link.parse': { value: { host: { ...HOME.host, pin: null }, kind: { kind: 'signup', code: 'AB12CD34' } } },
        'account.register': { value: null },
      },
    });
    const { page, context } = await openPage(env, plan);
    await page.click('[data-testid="open-reset"]');
    await page.fill('[data-testid="reset-code"]', ' AB12 - CD34 ');
    await page.fill('[data-testid="reset-password"]', 'a brand new secret');
    await page.click('[data-testid="reset-submit"]');
    await page.waitForSelector('[data-testid="layout"]');
    const all = await calls(page);
    assert.deepEqual(coreOps(all, 'link.parse').map((c) => c.args.req.text), ['https://home.example/signup#code=AB12CD34']);
    assert.deepEqual(coreOps(all, 'account.register').map((c) => c.args.req), [
      { op: 'account.register', host: HOME.host, code: 'AB12CD34', handle: 'alice', password: 'a brand new secret' },
    ]);
    await context.close();
  });

  it('delete my data in both forms', async () => {
    const cases = [
      ['damaged, revoked', { state: 'damaged' }, true, 'accounts.forget.done'],
      ['damaged, offline', { state: 'damaged' }, false, 'accounts.forget.done-offline'],
      ['older copy', { state: 'older_copy' }, true, 'accounts.forget.done-older-copy'],
    ];
    for (const [name, profile, revoked, key] of cases) {
      const plan = shellPlan({ ops: { 'app.status': { value: okStatus({ profile }) }, 'profile.forget': { value: revoked } } });
      const { page, context } = await openPage(env, plan);
      await page.click('[data-testid="forget-button"]');
      await page.click('[data-testid="forget-confirm"]');
      await page.waitForSelector('[data-testid="forget-done"]');
      assert.equal(await page.getAttribute('[data-testid="forget-done"]', 'data-key'), key, name);
      assert.equal(await page.locator('[data-testid="forget-confirm"]').count(), 0);
      await context.close();
    }
  });

  it('streamer mode masks the handle and the link field', async () => {
    const plan = shellPlan({ storage: { 'vellum.prefs.v1': JSON.stringify({ streamerMode: true }) }, ops: { 'app.status': { value: okStatus({ profile: bound('replaced') }) } } });
    const { page, context } = await openPage(env, plan);
    await page.waitForSelector('[data-testid="replaced-banner"]');
    assert.match(await page.textContent('[data-testid="replaced-banner"]'), /@•••••/);
    assert.doesNotMatch(await page.textContent('[data-testid="replaced-banner"]'), /alice/);
    assert.equal(await page.inputValue('[data-testid="login-handle"]'), '@•••••');
    await context.close();
    const fresh = await openPage(env, shellPlan({ storage: { 'vellum.prefs.v1': JSON.stringify({ streamerMode: true }) } }));
    assert.equal(await fresh.page.getAttribute('[data-testid="first-run-link"]', 'data-masked'), 'true');
    await fresh.context.close();
  });
});

describeInChromium('account settings', (env) => {

  const profile = (pv, extra = {}) => ({ handle: 'alice@home.example', display_name: 'Alice', description_md: '', avatar_sha256: null, pv, ...extra });

  async function openSettings(page) {
    await page.waitForSelector('[data-testid="user-bar"]');
    await page.click('[data-testid="user-bar"] .icon-button');
    await page.waitForSelector('[data-testid="settings-window"]');
  }

  it('forgetting from the settings keeps its outcome up while the session ends under it', async () => {
    const cases = [
      ['succeeds', { delayMs: 400, value: true }, true],
      ['fails', { delayMs: 400, error: { code: 'internal', server: null, detail: 'sweep' } }, false],
    ];
    for (const [name, answer, ok] of cases) {
      const after = okStatus({ profile: bound('bound_logged_out'), home: HOME });
      const plan = shellPlan({ ops: { 'app.status': { steps: [{ value: loggedIn }, { value: after }] }, 'profile.forget': answer } });
      const { page, context } = await openPage(env, plan);
      await openSettings(page);
      await page.click('[data-testid="forget-button"]');
      await page.click('[data-testid="forget-confirm"]');
      // the device revocation closes the account stream, which ends the session
      await page.evaluate((status) => window.__emit('core-event', { type: 'session.changed', status, session: null }), after.profile);
      if (ok) {
        await page.waitForSelector('[data-testid="forget-done"]');
        assert.equal(await page.getAttribute('[data-testid="forget-done"]', 'data-key'), 'accounts.forget.done', name);
        assert.equal(await page.locator('[data-testid="auth-screen"]').count(), 0, name);
      } else {
        // a failed run shows the state the profile is really in
        await page.waitForSelector('[data-testid="login-form"][data-mode="bound"]');
      }
      await context.close();
    }
  });

  it('log out everywhere closes the settings and shows the bound login', async () => {
    const plan = shellPlan({
      ops: {
        'app.status': { steps: [{ value: loggedIn }, { value: okStatus({ profile: bound('bound_logged_out'), home: HOME }) }] },
        'account.logout': { value: null },
      },
    });
    const { page, context } = await openPage(env, plan);
    await openSettings(page);
    await page.click('[data-testid="logout-all"]');
    const z = await page.evaluate(() => ({
      settings: Number(document.querySelector('[data-testid="settings-window"]').parentElement.style.zIndex),
      confirm: Number(document.querySelector('[data-testid="logout-dialog"]').parentElement.style.zIndex),
    }));
    assert.ok(z.confirm > z.settings && z.settings >= 1300, JSON.stringify(z));
    await page.click('[data-testid="logout-confirm"]');
    await page.waitForSelector('[data-testid="login-form"][data-mode="bound"]');
    assert.equal(await page.locator('[data-testid="settings-window"]').count(), 0);
    assert.deepEqual(coreOps(await calls(page), 'account.logout').map((c) => c.args.req), [{ op: 'account.logout', all: true }]);
    await context.close();
  });

  it('the same avatar picked twice is sent twice; a GIF and an oversized file are refused before sending', async () => {
    const plan = shellPlan({
      ops: {
        'app.status': { value: loggedIn },
        'profile.get': { value: profile(1) },
        'profile.set_avatar': { value: profile(2, { avatar_sha256: 'ab'.repeat(32) }) },
        'media.fetch': { value: null },
      },
    });
    const { page, context } = await openPage(env, plan);
    await openSettings(page);
    await page.click('.settings-entry >> text=Profile');
    await page.waitForSelector('[data-testid="profile-editor"]');
    const png = { name: 'me.png', mimeType: 'image/png', buffer: Buffer.from([0x89, 0x50, 0x4e, 0x47, 1, 2, 3, 4]) };
    await page.setInputFiles('[data-testid="avatar-picker"]', png);
    await page.waitForSelector('[data-testid="profile-status"][data-key="accounts.profile.avatar-saved"]');
    await page.setInputFiles('[data-testid="avatar-picker"]', png);
    await page.waitForFunction(() => window.__calls.filter((c) => c.args?.req?.op === 'profile.set_avatar').length === 2);
    const sent = coreOps(await calls(page), 'profile.set_avatar').map((c) => c.args.req.file);
    assert.deepEqual(sent, [
      { name: 'me.png', bytes_b64: png.buffer.toString('base64url') },
      { name: 'me.png', bytes_b64: png.buffer.toString('base64url') },
    ]);
    await page.setInputFiles('[data-testid="avatar-picker"]', { name: 'a.gif', mimeType: 'image/gif', buffer: Buffer.from('GIF89a') });
    await page.waitForSelector('[data-testid="profile-status"][data-key="accounts.profile.avatar-type"]');
    // A file on disk: ten megabytes sent inline over the protocol can outlast the wait on a busy machine.
    const dir = mkdtempSync(join(tmpdir(), 'brindle-avatar-'));
    try {
      const big = join(dir, 'big.png');
      writeFileSync(big, Buffer.alloc(10_485_761));
      await page.setInputFiles('[data-testid="avatar-picker"]', big);
      await page.waitForSelector('[data-testid="profile-status"][data-key="accounts.profile.avatar-size"]');
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
    assert.equal(coreOps(await calls(page), 'profile.set_avatar').length, 2);
    await context.close();
  });

  it('the profile editor keeps a newer base and blocks a name over 32', async () => {
    const plan = shellPlan({ ops: { 'app.status': { value: loggedIn }, 'profile.get': { value: profile(5, { display_name: 'Newer' }) }, 'profile.update': { value: profile(6) } } });
    const { page, context } = await openPage(env, plan);
    await openSettings(page);
    await page.click('.settings-entry >> text=Profile');
    await page.waitForFunction(() => document.querySelector('[data-testid="profile-name"]')?.value === 'Newer');
    // an older profile event is ignored
    await page.evaluate(() => window.__emit('core-event', { type: 'profile.updated', profile: { handle: 'alice@home.example', display_name: 'Older', description_md: '', avatar_sha256: null, pv: 3 } }));
    await page.waitForTimeout(100);
    assert.equal(await page.inputValue('[data-testid="profile-name"]'), 'Newer');
    await page.fill('[data-testid="profile-name"]', 'x'.repeat(33));
    assert.equal(await page.textContent('[data-testid="profile-name-counter"]'), '33/32');
    await page.click('[data-testid="profile-save"]');
    await page.waitForSelector('[data-testid="profile-status"][data-key="accounts.profile.name-long"]');
    assert.equal(coreOps(await calls(page), 'profile.update').length, 0);
    await context.close();
  });
});
