import { it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, coreOps, describeInChromium, okStatus, openPage, shellPlan, shotPath } from './harness.mjs';
import { channel, fullGuild, member } from './fixtures/guild.mjs';

const H = 'https://guilds.test';
const OTHER_H = 'https://other.test:8443';
const ME = '01HUSER000000000000000000M';
const BEA = '01HUSER000000000000000000B';
const G1 = '01HGUILD00000000000000000A';
const G2 = '01HGUILD00000000000000000B';
const T1 = '01HCHAN00000000000000000T1';
const CAT = '01HCHAN0000000000000000CAT';
const LINK = 'https://other.test:8443/i/ABCDEFGHJK';

const full = (id, name, channels, { owner_id = ME, ...extra } = {}) =>
  fullGuild({ id, name, channels, extra, owner_id, members: [member(ME, id, 'Me', 'guilds.test'), member(BEA, id, 'Bea', 'guilds.test')] });
const item = (host, f) => ({ host, host_pinned: false, my_user_id: ME, full: f });
const ours = full(G1, 'Night Owls', [channel(T1, G1, 'text', 'general', 0), channel(CAT, G1, 'category', 'Projects', 1)]);
const joined = full(G2, 'Garden', [channel('01HCHAN00000000000000000G1', G2, 'text', 'lobby', 0)], { owner_id: BEA });
const preview = (over = {}) => ({
  host: { origin: OTHER_H, host: 'other.test', port: 8443, pin: null, lan: null },
  preview: { code: 'ABCDEFGHJK', guild_id: G2, guild_name: 'Garden', icon_sha256: null, member_count: 12, expires_at: null, origin: OTHER_H, admin_readable: false },
  already_member: false,
  ...over,
});

const session = { handle: 'me@guilds.test', origin: H, account_id: 'ACC', profile: null };
const plan = (ops = {}, over = {}) =>
  shellPlan({ ops: { 'app.status': { value: okStatus({ profile: { state: 'logged_in' }, session, ...over }) }, 'guild.list': { value: [item(H, ours)] }, ...ops } });

// Answers the ops a test names from inside the page (so that answers can wait or be built there).
const answering = (page, fn, arg) => page.evaluate(`window.__answerOp = ${fn}; window.__arg = ${JSON.stringify(arg ?? null)};`);

async function ready(env, p, opts) {
  const opened = await openPage(env, p, opts);
  await opened.page.waitForSelector('[data-testid="channel-list"]');
  return opened;
}

async function openJoin(page) {
  await page.click('[aria-label="Join a server"]');
  await page.waitForSelector('[data-testid="join-dialog"]');
}

describeInChromium('invite dialogs in headless chromium', (env) => {

  it('checks once, hides a preview the text no longer matches, then joins and selects the guild', async () => {
    const { page, context, errors } = await ready(env, plan());
    await answering(
      page,
      `(req) => {
        // the first check is answered only when the test says, so the second
        // submit surely comes while it is under way, however slow the machine
        if (req.op === 'invite.preview' && !window.__held) {
          window.__held = true;
          return new Promise((r) => (window.__release = () => r(${JSON.stringify(preview())})));
        }
        if (req.op === 'invite.preview') return ${JSON.stringify(preview())};
        if (req.op === 'invite.accept') return ${JSON.stringify(item(OTHER_H, joined))};
      }`,
    );
    await openJoin(page);
    await page.fill('[data-testid="join-dialog"] input', LINK);
    await page.press('[data-testid="join-dialog"] input', 'Enter');
    await page.press('[data-testid="join-dialog"] input', 'Enter');
    await page.waitForFunction(() => typeof window.__release === 'function');
    await page.evaluate(() => window.__release());
    await page.waitForSelector('[data-testid="invite-preview"]');
    assert.equal(coreOps(await calls(page), 'invite.preview').length, 1, 'two quick submits send one preview');
    assert.equal(await page.textContent('.invite-guild-name'), 'Garden');
    assert.match(await page.textContent('[data-testid="invite-preview"]'), /12 members/);
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('invite-guild-name')), true, 'the heading takes the focus');
    await page.screenshot({ path: shotPath('invites-join-preview.png') });

    // one character more: the preview goes and the next submit checks again
    await page.fill('[data-testid="join-dialog"] input', LINK + 'M');
    assert.equal(await page.$('[data-testid="invite-preview"]'), null);
    await page.press('[data-testid="join-dialog"] input', 'Enter');
    await page.waitForSelector('[data-testid="invite-preview"]');
    const checks = coreOps(await calls(page), 'invite.preview');
    assert.deepEqual(checks.map((c) => c.args.req.text), [LINK, LINK + 'M']);

    await page.click('[data-testid="invite-join"]');
    await page.waitForSelector('[data-testid="join-dialog"]', { state: 'detached' });
    const accept = coreOps(await calls(page), 'invite.accept');
    assert.deepEqual(accept.map((c) => c.args.req.text), [LINK + 'M']);
    assert.equal(await page.getAttribute('[aria-label="Garden"]', 'aria-current'), 'page');
    assert.equal(await page.textContent('.channel-header-name'), 'lobby');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('opens a stored guild without accepting the invite', async () => {
    const { page, context } = await ready(env, plan({ 'guild.list': { value: [item(H, ours), item(OTHER_H, joined)] }, 'invite.preview': { value: preview({ already_member: true }) } }));
    await openJoin(page);
    await page.fill('[data-testid="join-dialog"] input', LINK);
    await page.press('[data-testid="join-dialog"] input', 'Enter');
    await page.waitForSelector('[data-testid="invite-join"] >> text=Open the server');
    await page.click('[data-testid="invite-join"]');
    await page.waitForSelector('[data-testid="join-dialog"]', { state: 'detached' });
    assert.equal(coreOps(await calls(page), 'invite.accept').length, 0);
    assert.equal(await page.getAttribute('[aria-label="Garden"]', 'aria-current'), 'page');
    await context.close();
  });

  it('keeps the join button disabled until the privacy notices are laid out', async () => {
    const { page, context } = await ready(env, plan({ 'invite.preview': { value: preview() } }));
    // a constructed sheet: the pages' policy refuses inline styles
    await page.evaluate(() => {
      const sheet = new CSSStyleSheet();
      sheet.replaceSync('.invite-privacy { display: none !important; }');
      document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
      window.__hide = sheet;
    });
    await openJoin(page);
    await page.fill('[data-testid="join-dialog"] input', LINK);
    await page.press('[data-testid="join-dialog"] input', 'Enter');
    await page.waitForSelector('[data-testid="invite-preview"]');
    assert.equal(await page.isDisabled('[data-testid="invite-join"]'), true);
    await page.evaluate(() => (document.adoptedStyleSheets = document.adoptedStyleSheets.filter((s) => s !== window.__hide)));
    await page.waitForFunction(() => !document.querySelector('[data-testid="invite-join"]').disabled);
    await context.close();
  });

  it('shows a refusal under the field, with the focus there', async () => {
    const { page, context } = await ready(env, plan());
    await answering(page, `(req) => { if (req.op === 'invite.preview') return Promise.reject(window.__next); }`);
    await openJoin(page);
    const rows = [
      [{ code: 'server', server: 'invite_expired', detail: null }, 'This invite has expired.'],
      [{ code: 'server', server: 'banned', detail: null }, 'You are banned from this server.'],
      [{ code: 'pin_mismatch', server: null, detail: 'x' }, "The server's certificate does not match the link."],
      [{ code: 'server', server: 'no_such_code', detail: null }, 'Something went wrong with this server. Try again.'],
    ];
    for (const [error, text] of rows) {
      await page.evaluate((e) => (window.__next = e), error);
      await page.fill('[data-testid="join-dialog"] input', LINK);
      await page.press('[data-testid="join-dialog"] input', 'Enter');
      await page.waitForSelector(`[data-testid="join-dialog"] .field-error >> text=${text}`);
      assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'INPUT', text);
      await page.fill('[data-testid="join-dialog"] input', '');
    }
    // an empty submit needs no request
    const before = coreOps(await calls(page), 'invite.preview').length;
    await page.press('[data-testid="join-dialog"] input', 'Enter');
    await page.waitForSelector('[data-testid="join-dialog"] .field-error >> text=This link is not valid.');
    assert.equal(coreOps(await calls(page), 'invite.preview').length, before);
    await context.close();
  });

  it('names the home instance when the invite leads elsewhere', async () => {
    const home = { label: 'Hearth', host: { origin: 'https://hearth.test', host: 'hearth.test', port: 443, pin: null, lan: null } };
    const { page, context } = await ready(env, plan({ 'invite.preview': { value: preview() } }, { home }));
    await openJoin(page);
    await page.fill('[data-testid="join-dialog"] input', LINK);
    await page.press('[data-testid="join-dialog"] input', 'Enter');
    await page.waitForSelector('[data-testid="invite-not-home"]');
    assert.equal(await page.$('[data-testid="invite-other-host"]'), null);
    await context.close();
  });

  it('reads what it can of a malformed preview and clips a long name', async () => {
    const { page, context, errors } = await ready(env, plan());
    const long = 'W'.repeat(10_000);
    await answering(
      page,
      `(req) => {
        if (req.op !== 'invite.preview') return undefined;
        const p = ${JSON.stringify(preview())};
        const n = window.__n = (window.__n ?? 0) + 1;
        if (n === 1) { delete p.preview.member_count; delete p.preview.guild_name; }
        if (n === 2) { p.preview.member_count = -1; p.preview.expires_at = 1.9e12; }
        if (n === 3) { p.preview.member_count = NaN; p.preview.expires_at = 'soon'; }
        if (n === 4) { p.preview.member_count = 1e12; p.preview.guild_name = window.__arg; }
        return p;
      }`,
      long,
    );
    await openJoin(page);
    for (let n = 1; n <= 4; n++) {
      await page.fill('[data-testid="join-dialog"] input', `${LINK}${'M'.repeat(n)}`);
      await page.press('[data-testid="join-dialog"] input', 'Enter');
      await page.waitForSelector('[data-testid="invite-preview"]');
      const text = await page.textContent('[data-testid="invite-preview"]');
      if (n === 2 || n === 3) assert.doesNotMatch(text, /member/, `n=${n}`);
      if (n === 3) assert.match(text, /Unknown expiry date/);
      if (n === 4) assert.match(text, /1\D?000\D?000\D?000\D?000 members/);
    }
    const right = (sel) => page.$eval(sel, (e) => e.getBoundingClientRect().right);
    const [name, dialog] = [await right('.invite-guild-name'), await right('[data-testid="join-dialog"]')];
    assert.ok(name <= dialog, `the name (${name}) stays inside the dialog (${dialog})`);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('stores nothing of an accept answer without its guild', async () => {
    const { page, context } = await ready(env, plan({ 'invite.preview': { value: preview() }, 'invite.accept': { value: { host: OTHER_H, host_pinned: false, my_user_id: ME } } }));
    await openJoin(page);
    await page.fill('[data-testid="join-dialog"] input', LINK);
    await page.press('[data-testid="join-dialog"] input', 'Enter');
    await page.click('[data-testid="invite-join"]');
    await page.waitForSelector('[data-testid="join-dialog"] .field-error >> text=Something went wrong with this server. Try again.');
    assert.equal(await page.$('[aria-label="Garden"]'), null);
    await context.close();
  });

  it('drops a link made for options changed meanwhile, copies, and falls back to selecting', async () => {
    const { page, context } = await ready(env, plan());
    await answering(
      page,
      `(req) => {
        if (req.op !== 'invite.create') return undefined;
        const n = window.__made = (window.__made ?? 0) + 1;
        const link = 'https://guilds.test/i/LINK' + n;
        const made = { code: 'C' + n, guild_id: req.guild.guild_id, creator_id: 'x', expires_at: null, max_uses: null, uses: 0, link };
        // the first answer waits for the test, so the options surely change while it is under way
        if (n === 1) return new Promise((r) => (window.__releaseFirst = () => r(made)));
        return made;
      }`,
    );
    await page.click('[data-testid="open-invite"]');
    await page.waitForSelector('[data-testid="invite-create-dialog"]');
    await page.selectOption('[data-testid="invite-expiry"]', 'never');
    await page.waitForSelector('[data-testid="invite-stale"]');
    await page.waitForFunction(() => window.__made === 1);
    await page.evaluate(() => window.__releaseFirst());
    await page.waitForTimeout(500);
    assert.equal(await page.inputValue('[data-testid="invite-link"]'), '', 'the late answer is dropped');
    await page.selectOption('[data-testid="invite-uses"]', '25');
    await page.click('[data-testid="invite-regenerate"]');
    await page.waitForFunction(() => document.querySelector('[data-testid="invite-link"]').value === 'https://guilds.test/i/LINK2');
    const made = coreOps(await calls(page), 'invite.create').map((c) => [c.args.req.expires_in_s, c.args.req.never, c.args.req.max_uses]);
    assert.deepEqual(made, [
      [604800, false, null],
      [null, true, 25],
    ]);
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'invite-copy');

    // the clipboard refused: the link is selected instead
    await page.evaluate(() => Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('no')) } }));
    await page.click('[data-testid="invite-copy"]');
    await page.waitForFunction(() => {
      const f = document.querySelector('[data-testid="invite-link"]');
      return document.activeElement === f && f.selectionStart === 0 && f.selectionEnd === f.value.length;
    });
    await page.screenshot({ path: shotPath('invites-create.png') });
    await context.close();
  });

  it('masks the link in streamer mode and reveals it for ten seconds', async () => {
    const p = plan({ 'invite.create': { value: { code: 'C', guild_id: G1, creator_id: 'x', expires_at: null, max_uses: null, uses: 0, link: 'https://guilds.test/i/SECRET' } } });
    p.storage = { 'vellum.prefs.v1': JSON.stringify({ streamerMode: true }) };
    const context = await env.browser.newContext({ locale: 'en-GB', viewport: { width: 1280, height: 800 } });
    const { fakeBridge } = await import('./fakeBridge.mjs');
    await context.addInitScript(fakeBridge, p);
    const page = await context.newPage();
    await page.clock.install();
    await page.goto(env.server.url + '/');
    await page.waitForSelector('[data-testid="channel-list"]');
    await page.click('[data-testid="open-invite"]');
    await page.waitForSelector('[data-testid="invite-reveal"]');
    assert.equal(await page.inputValue('[data-testid="invite-link"]'), 'Invite hidden');
    // The page's clock is held from here, so the reveal's ten seconds count only
    // what the test runs, whatever time the machine takes; renders are waited for.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 5_000));
    const shown = async (want) => {
      let got;
      // a bound on a loaded machine, not a timing the test checks
      const until = Date.now() + 15_000;
      while ((got = await page.inputValue('[data-testid="invite-link"]')) !== want && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
      return got;
    };
    await page.click('[data-testid="invite-reveal"]');
    assert.equal(await shown('https://guilds.test/i/SECRET'), 'https://guilds.test/i/SECRET');
    await page.clock.runFor(9_900);
    assert.equal(await page.inputValue('[data-testid="invite-link"]'), 'https://guilds.test/i/SECRET');
    await page.clock.runFor(200);
    assert.equal(await shown('Invite hidden'), 'Invite hidden');
    await context.close();
  });

  it('refuses a 51st category without a request', async () => {
    const cats = Array.from({ length: 50 }, (_, i) => channel(`01HCAT${String(i).padStart(20, '0')}`, G1, 'category', `c${i}`, i + 2));
    const { page, context } = await ready(env, plan({ 'guild.list': { value: [item(H, { ...ours, channels: [...ours.channels.filter((c) => c.kind !== 'category'), ...cats] })] } }));
    await page.click('.channel-section-title', { button: 'right' });
    await page.click('[role="menuitem"] >> text=Create a category');
    // the colours: arrows wrap, Home and End jump
    await page.click('[data-testid="color-none"]');
    const checked = () => page.$eval('[role="radio"][aria-checked="true"]', (e) => e.dataset.testid);
    await page.keyboard.press('ArrowLeft');
    assert.equal(await checked(), 'color-grey');
    await page.keyboard.press('ArrowRight');
    assert.equal(await checked(), 'color-none');
    await page.keyboard.press('End');
    assert.equal(await checked(), 'color-grey');
    await page.keyboard.press('Home');
    assert.equal(await checked(), 'color-none');
    await page.fill('[data-testid="category-create-dialog"] [data-testid="channel-name"]', 'one more');
    await page.click('[data-testid="channel-create-submit"]');
    await page.waitForSelector('[data-testid="category-create-dialog"] .field-error');
    assert.equal(coreOps(await calls(page), 'channel.create').length, 0);
    await context.close();
  });

  it('sends an edit in its order, keeps what succeeded and retries only the rest', async () => {
    const { page, context } = await ready(env, plan());
    await answering(
      page,
      `(req) => {
        const ch = { id: req.channel_id, guild_id: req.guild.guild_id, kind: 'text', position: 0, name: 'general' };
        window.__ch = window.__ch ?? { ...ch };
        if (req.op === 'channel.update') { window.__ch.name = req.name ?? window.__ch.name; return { ...window.__ch }; }
        if (req.op === 'channel.color') {
          window.__colorTries = (window.__colorTries ?? 0) + 1;
          if (window.__colorTries === 1) return Promise.reject({ code: 'server', server: 'missing_permission', detail: null });
          window.__ch.color = req.color; return { ...window.__ch };
        }
        if (req.op === 'channel.move') { window.__ch.parent_id = req.category_id; return { ...window.__ch }; }
      }`,
    );
    await page.click('[aria-label="Edit general"]');
    await page.waitForSelector('[data-testid="channel-edit-dialog"]');
    await page.fill('[data-testid="channel-edit-dialog"] [data-testid="channel-name"]', 'news');
    await page.click('[data-testid="color-teal"]');
    await page.selectOption('[data-testid="channel-category"]', CAT);
    await page.click('[data-testid="channel-edit-save"]');
    await page.waitForSelector('[data-testid="channel-edit-dialog"] .field-error >> text=You do not have permission to do that.');
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'color-teal', 'the focus on the failing field');
    assert.ok(await page.$('[data-testid="channel-list"] >> text=news'), 'the name stays changed');
    await page.click('[data-testid="channel-edit-save"]');
    await page.waitForSelector('[data-testid="channel-edit-dialog"]', { state: 'detached' });
    const sent = (await calls(page, (c) => c.cmd === 'core_call' && c.args.req.op.startsWith('channel.'))).map((c) => c.args.req.op);
    assert.deepEqual(sent, ['channel.update', 'channel.color', 'channel.color', 'channel.move']);
    await context.close();
  });

  it('moves a channel at once and keeps the focus on a move button that can be used', async () => {
    const two = { ...ours, channels: [...ours.channels, channel('01HCHAN00000000000000000T2', G1, 'text', 'random', 1)] };
    const { page, context } = await ready(env, plan({ 'guild.list': { value: [item(H, two)] } }));
    await answering(page, `(req) => (req.op === 'channel.update' ? { id: req.channel_id, guild_id: req.guild.guild_id, kind: 'text', name: 'general', position: req.position } : undefined)`);
    await page.click('[aria-label="Edit general"]');
    await page.click('[aria-label="Move general down"]');
    await page.waitForSelector('[data-testid="channel-position"] >> text=2 / 2');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Move general up');
    const moves = coreOps(await calls(page), 'channel.update').map((c) => [c.args.req.name, c.args.req.position]);
    assert.deepEqual(moves, [[null, 1]]);
    const rows = await page.$$eval('[data-testid="channel-list"] .channel-button', (els) => els.map((e) => e.textContent));
    assert.deepEqual(rows.slice(0, 2), ['random', 'general']);
    await context.close();
  });

  it('creates a channel in a collapsed category: the category opens and the channel is selected', async () => {
    const { page, context } = await ready(env, plan());
    const made = channel('01HCHAN0000000000000000NEW', G1, 'text', 'plans', 0, { parent_id: CAT });
    await answering(page, `(req) => (req.op === 'channel.create' ? window.__arg : undefined)`, made);
    await page.click('.channel-category-toggle');
    assert.equal(await page.getAttribute('.channel-category-toggle', 'aria-expanded'), 'false');
    await page.click('[aria-label="Create a channel in Projects"]');
    await page.fill('[data-testid="channel-create-dialog"] [data-testid="channel-name"]', ' plans\u200b ');
    await page.click('[data-testid="channel-create-submit"]');
    await page.waitForSelector('[data-testid="channel-create-dialog"]', { state: 'detached' });
    const sent = coreOps(await calls(page), 'channel.create').map((c) => c.args.req);
    assert.deepEqual(sent.map(({ kind, name, parent_id }) => [kind, name, parent_id]), [['text', 'plans', CAT]]);
    assert.equal(await page.getAttribute('.channel-category-toggle', 'aria-expanded'), 'true');
    assert.equal(await page.textContent('.channel-header-name'), 'plans');
    await context.close();
  });

  it('shows the generic error for an invite answer without its link', async () => {
    const { page, context } = await ready(env, plan({ 'invite.create': { value: { code: 'C', guild_id: G1, creator_id: 'x', expires_at: null, max_uses: null, uses: 0 } } }));
    await page.click('[data-testid="open-invite"]');
    await page.waitForSelector('[data-testid="invite-error"][data-key="guilds.error.generic"]');
    assert.equal(await page.inputValue('[data-testid="invite-link"]'), '');
    assert.equal(await page.isDisabled('[data-testid="invite-copy"]'), true);
    await context.close();
  });

  it('sends the host’s own size as null, and keeps the dialog open when the host keeps no size per guild', async () => {
    const sized = { ...ours, guild: { ...ours.guild, max_upload_mb: 25 } };
    const limits = { max_upload_mb: 100, avatar_mb: 8, message_chars: 4000, messages_per_5s: 5 };
    const { page, context } = await ready(env, plan({ 'guild.list': { value: [item(H, sized)] }, 'host.limits': { value: limits }, 'guild.update': { value: { ...sized.guild, max_upload_mb: 25 } } }));
    await page.click('[data-testid="guild-name"]', { button: 'right' });
    await page.click('[role="menuitem"] >> text=Server settings');
    await page.waitForSelector('[data-testid="settings-size"]:not([disabled])');
    assert.equal(await page.inputValue('[data-testid="settings-size"]'), '25');
    const offered = await page.$$eval('[data-testid="settings-size"] option', (os) => os.map((o) => o.value));
    assert.deepEqual(offered, ['10', '25', '50', '100']);
    await page.selectOption('[data-testid="settings-size"]', '100');
    await page.click('[data-testid="settings-save"]');
    await page.waitForSelector('[data-testid="guild-settings-dialog"] .field-error >> text=This host does not allow changing this size.');
    const sent = coreOps(await calls(page), 'guild.update').map((c) => c.args.req);
    assert.deepEqual(sent, [{ op: 'guild.update', guild: { host: H, guild_id: G1 }, name: null, max_upload_mb: null }]);
    await context.close();
  });

  it('deletes a guild only by its exact name', async () => {
    const { page, context } = await ready(env, plan({ 'guild.delete': { value: null }, 'host.limits': { value: { max_upload_mb: 100, avatar_mb: 8, message_chars: 4000, messages_per_5s: 5 } } }));
    // from the guild menu, through the settings' danger zone
    await page.click('[data-testid="guild-name"]', { button: 'right' });
    await page.click('[role="menuitem"] >> text=Server settings');
    await page.click('[data-testid="guild-settings-dialog"] >> text=Delete Night Owls');
    await page.fill('[data-testid="delete-name"]', 'Night Owl');
    await page.click('[data-testid="delete-submit"]');
    await page.waitForSelector('[data-testid="guild-delete-dialog"] .field-error >> text=The name does not match.');
    assert.equal(coreOps(await calls(page), 'guild.delete').length, 0);
    await page.fill('[data-testid="delete-name"]', ' Night Owls ');
    await page.click('[data-testid="delete-submit"]');
    await page.waitForSelector('[data-testid="guild-delete-dialog"]', { state: 'detached' });
    assert.equal(coreOps(await calls(page), 'guild.delete').length, 1);
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="rail-guild"]').length === 0);
    await context.close();
  });
});
