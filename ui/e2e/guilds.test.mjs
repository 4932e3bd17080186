import { it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, coreOps, describeInChromium, openPage, shellPlan, shotPath } from './harness.mjs';
import { channel, fullGuild, loggedInAs, member } from './fixtures/guild.mjs';

const H = 'https://guilds.test';
const ME = '01HUSER000000000000000000M';
const OTHER = '01HUSER000000000000000000B';
const G1 = '01HGUILD00000000000000000A';
const G2 = '01HGUILD00000000000000000B';
const T1 = '01HCHAN00000000000000000T1';
const T2 = '01HCHAN00000000000000000T2';
const W = '01HCHAN0000000000000000WEL';
const CAT = '01HCHAN0000000000000000CAT';
const V1 = '01HCHAN00000000000000000V1';

const full = (id, name, channels, extra = {}) =>
  fullGuild({
    id, name, channels, extra, owner_id: OTHER,
    members: [member(ME, id, 'Me', 'guilds.test'), member(OTHER, id, 'Bea', 'guilds.test')],
    voice_states: [{ guild_id: id, channel_id: V1, user_id: OTHER, self_mute: false, self_deaf: false, server_mute: false, mic_error: false, rtt_ms: null }],
  });
const studio = full(G1, 'Night Owls', [channel(T1, G1, 'text', 'general', 0), channel(CAT, G1, 'category', 'Projects', 1), channel(T2, G1, 'text', 'ideas', 0, { parent_id: CAT }), channel(V1, G1, 'voice', 'Lounge', 2)]);
const home = full(G2, 'welcome home', [channel(T1.replace('T1', 'X1'), G2, 'text', 'rules', 0), channel(W, G2, 'text', 'bienvenue', 1)], { is_default: true });

const loggedIn = loggedInAs('me@guilds.test', H);

describeInChromium('guild pages in headless chromium', (env) => {

  it('guild.ready fills the rail and the channel list and selects the default guild’s welcome channel', async () => {
    const plan = shellPlan({ ops: { 'app.status': { value: loggedIn }, 'guild.list': { value: [] } } });
    const { page, context, errors } = await openPage(env, plan);
    await page.waitForSelector('[data-testid="guild-rail"]');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'core_call' && c.args.req.op === 'guild.list'));
    await page.evaluate((ev) => window.__emit('core-event', ev), { type: 'guild.ready', host: H, user_id: ME, guilds: [studio, home] });
    await page.waitForSelector('[data-testid="channel-header"]');
    const rail = await page.$$eval('[data-testid="rail-guild"]', (els) => els.map((e) => [e.textContent, e.getAttribute('aria-label'), e.getAttribute('aria-current')]));
    assert.deepEqual(rail, [
      ['NO', 'Night Owls', null],
      ['WH', 'welcome home', 'page'],
    ]);
    assert.equal(await page.textContent('.channel-header-name'), 'bienvenue');
    assert.equal(await page.textContent('[data-testid="guild-name"]'), 'welcome home');

    await page.click('[aria-label="Night Owls"]');
    await page.waitForSelector('[data-testid="channel-header"] >> text=general');
    const rows = await page.$$eval('[data-testid="channel-list"] .channel-button', (els) => els.map((e) => e.getAttribute('aria-label') ?? e.textContent));
    assert.deepEqual(rows, ['general', 'Join Lounge (one person)', 'ideas']);
    assert.match(await page.textContent('[data-testid="members-list"] h2'), /Members — 2/);

    // a collapsed category keeps the selected channel in view
    await page.click('text=ideas');
    await page.click('.channel-category-toggle');
    assert.equal(await page.getAttribute('.channel-category-toggle', 'aria-expanded'), 'false');
    assert.deepEqual(await page.$$eval('.channel-category .channel-button', (els) => els.map((e) => e.textContent)), ['ideas']);
    await page.screenshot({ path: shotPath('guilds-channels.png') });

    // the choice is remembered for the account
    const stored = JSON.parse(await page.evaluate((k) => localStorage.getItem(k), `vellum.acct.v1.${H}|ACC`));
    assert.deepEqual(stored.lastView, { host: H, guildId: G1, channelId: T2 });
    assert.deepEqual(stored.collapsedCategories, { [`${H}|${CAT}`]: true });

    // removed from the guild: it leaves the rail and the selection
    await page.evaluate((ev) => window.__emit('core-event', ev), { type: 'guild.event', host: H, event: { t: 'member.remove', d: { guild_id: G1, user_id: ME } } });
    await page.waitForSelector('[data-testid="home-view"]');
    assert.equal(await page.locator('[data-testid="home-view"] p').first().textContent(), 'Pick a server on the left.');
    assert.equal((await page.$$('[data-testid="rail-guild"]')).length, 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('creating a server: where first, then the name field has the focus; a code asked for is shown under the code field', async () => {
    const created = { host: H, full: full(G1, 'Book club', [channel(T1, G1, 'text', 'general', 0)]) };
    const codeRequired = { error: { code: 'server', server: 'guild_code_required', detail: null } };
    const plan = shellPlan({ ops: { 'app.status': { value: loggedIn }, 'guild.list': { value: [] }, 'guild.create': { steps: [codeRequired, { value: created }] } } });
    const { page, context, errors } = await openPage(env, plan);
    await page.click('[aria-label="Create a server"]');
    const dialog = page.locator('[data-testid="guild-create-dialog"]');
    assert.deepEqual(await dialog.locator('button').allTextContents(), ['', 'On my PC — Coming soon', 'On the main server', 'Join with a link']);
    await page.click('[data-testid="create-where-main"]');
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'create-name');
    assert.match(await dialog.textContent(), /The server will be hosted on your instance\./);
    assert.match(await dialog.textContent(), /If your host requires one, ask them for a creation code \(single use\)\./);
    await page.keyboard.type('  Book club ');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid="guild-create-dialog"] >> text=Enter the creation code.');
    await page.keyboard.type(' AB12 ');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid="guild-create-dialog"]', { state: 'detached' });
    assert.deepEqual(coreOps(await calls(page), 'guild.create').map((c) => c.args.req), [
      { op: 'guild.create', host: null, name: 'Book club' },
      { op: 'guild.create', host: null, name: 'Book club', code: 'AB12' },
    ]);
    await page.waitForSelector('[data-testid="channel-header"] >> text=general');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('a dropped host shows the banner after 1.5 s and retries on demand', async () => {
    const plan = shellPlan({ ops: { 'app.status': { value: loggedIn }, 'guild.list': { value: [] }, 'host.retry_now': { value: null } } });
    const { page, context } = await openPage(env, plan);
    await page.waitForSelector('[data-testid="guild-rail"]');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'core_call' && c.args.req.op === 'guild.list'));
    await page.evaluate((ev) => window.__emit('core-event', ev), { type: 'guild.ready', host: H, user_id: ME, guilds: [studio] });
    await page.evaluate((ev) => window.__emit('core-event', ev), { type: 'host.connection', host: H, state: 'reconnecting', error: null, retry_at_ms: null });
    await page.waitForSelector('[data-testid="connection-banner"][data-kind="lost"]', { timeout: 5000 });
    assert.equal(await page.textContent('[data-testid="connection-banner-text"]'), 'Connection to guilds.test lost.');
    assert.equal(await page.getAttribute('[aria-label="Night Owls (Offline)"]', 'data-testid'), 'rail-guild');
    await page.click('text=Retry now');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'core_call' && c.args.req.op === 'host.retry_now'));
    // a focus of the window may add a burst of its own: every retry is for the down host
    const hosts = coreOps(await calls(page), 'host.retry_now').map((c) => c.args.req.host);
    assert.ok(hosts.length >= 1 && hosts.every((h) => h === H), String(hosts));
    await context.close();
  });

  it('the guild, channel and member menus act by keyboard and pointer, and a member opens its card', async () => {
    // this user may manage channels here
    const managed = { ...studio, roles: [{ ...studio.roles[0], perms: String(3 + 2 ** 11) }], channels: [...studio.channels, channel('01HCHAN0000000000000000NEW', G1, 'text', 'news', 1)] };
    const plan = shellPlan({ ops: { 'app.status': { value: loggedIn }, 'guild.list': { value: [] }, 'message.list': { value: [] } } });
    const { page, context, errors } = await openPage(env, plan);
    await page.waitForSelector('[data-testid="guild-rail"]');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'core_call' && c.args.req.op === 'guild.list'));
    await page.evaluate(() => {
      window.__answerOp = (req) => {
        if (req.op === 'channel.color') return { ...window.__channel(req.channel_id), color: req.color };
        if (req.op === 'channel.update') return { ...window.__channel(req.channel_id), position: req.position };
        return undefined;
      };
    });
    await page.evaluate((channels) => { window.__channel = (id) => channels.find((c) => c.id === id); }, managed.channels);
    await page.evaluate((ev) => window.__emit('core-event', ev), { type: 'guild.ready', host: H, user_id: ME, guilds: [managed] });
    await page.click('[aria-label="Night Owls"]');
    await page.waitForSelector('[data-testid="channel-header"] >> text=general');
    const menuItems = () => page.$$eval('[data-testid="context-menu"] > [data-menu-item], [data-testid="context-menu"] > .menu-sub-anchor > [data-menu-item]', (els) => els.map((e) => e.textContent.trim()));

    // the guild name opens the server menu
    await page.click('[data-testid="guild-name"]');
    await page.waitForSelector('[role="menu"][aria-label="Server menu"]');
    assert.deepEqual(await menuItems(), ['Mark as read', 'Mute this server', 'Create a channel', 'Create a category', 'Collapse all', 'Leave server']);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[role="menu"]', { state: 'detached' });

    // Shift+F10 on a channel, down to its colour, into the submenu, teal
    await page.focus('[data-testid="channel-row"]:has-text("general")');
    await page.keyboard.press('Shift+F10');
    await page.waitForSelector('[role="menu"][aria-label="Channel menu"]');
    assert.deepEqual((await menuItems()).slice(2), ['Edit channel', 'Colour', 'Move to', 'Move up', 'Move down', 'Read-only channel', 'Delete channel']);
    // "Mark as read" is disabled with nothing unread: the focus starts on the mute item
    for (let i = 0; i < 2; i++) await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Colour');
    await page.keyboard.press('ArrowRight');
    for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Teal');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'core_call' && c.args.req.op === 'channel.color'));
    assert.deepEqual(coreOps(await calls(page), 'channel.color').map((c) => c.args.req), [{ op: 'channel.color', guild: { host: H, guild_id: G1 }, channel_id: T1, color: 'teal' }]);
    await page.waitForSelector('.channel-button[data-color="teal"] >> text=general');

    // a move from the menu is read out
    await page.click('[data-testid="channel-row"] >> text=general', { button: 'right' });
    await page.click('[role="menu"] >> text=Move down');
    await page.waitForFunction(() => document.querySelector('[data-testid="guild-announce"]')?.textContent === 'general: position 2 of 2');
    assert.deepEqual(coreOps(await calls(page), 'channel.update').map((c) => c.args.req.position), [1]);

    // a member row opens the card; the member menu mentions into the composer
    await page.click('[data-testid="members-list"] >> text=Bea');
    await page.waitForSelector('[data-testid="member-card"]');
    assert.equal(await page.textContent('[data-testid="member-card-handle"]'), '@bea');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="member-card"]', { state: 'detached' });
    await page.click('[data-testid="members-list"] >> text=Bea', { button: 'right' });
    await page.waitForSelector('[role="menu"][aria-label="Member menu"]');
    assert.deepEqual((await menuItems()).slice(0, 2), ['View profile', 'Mention']);
    await page.click('[role="menu"] >> text=Mention');
    await page.waitForFunction(() => document.querySelector('[data-testid="composer-field"]')?.value === '@Bea ');
    assert.deepEqual(errors, []);
    await page.screenshot({ path: shotPath('guilds-menus.png') });
    await context.close();
  });

  // 120 messages in #general, one a minute, ids in the order of their numbers
  function installHistory({ count = 120 } = {}) {
    const id = (n) => `01H${String(n).padStart(23, '0')}`;
    const t0 = Date.now() - count * 60_000;
    window.__history = Array.from({ length: count }, (_, i) => ({ id: id(i + 1), channel_id: window.__T1, guild_id: window.__G1, author_id: i % 3 ? window.__ME : window.__OTHER, content: `message ${i + 1}${i % 7 === 0 ? '\nwith a second line' : ''}`, attachments: [], created_at_ms: t0 + i * 60_000, edited_at_ms: null, nonce: null }));
    window.__answerOp = (req) => {
      if (req.op !== 'message.list') return undefined;
      const h = window.__history;
      let page;
      // an older page is held until the test lets it go, so that the test
      // measures the list before it arrives however slow the machine is
      if (req.before) {
        const answer = () => h.filter((m) => m.id < req.before).slice(-req.limit).reverse();
        if (!window.__holdOlder) return new Promise((r) => setTimeout(() => r(answer()), 600));
        return new Promise((r) => { window.__releaseOlder = () => r(answer()); });
      }
      else if (req.after) page = h.filter((m) => m.id > req.after).slice(0, req.limit);
      else page = h.slice(-req.limit);
      return [...page].reverse();
    };
  }

  async function openGeneral(page) {
    await page.waitForSelector('[data-testid="guild-rail"]');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'core_call' && c.args.req.op === 'guild.list'));
    await page.evaluate(({ T1, G1, ME, OTHER }) => Object.assign(window, { __T1: T1, __G1: G1, __ME: ME, __OTHER: OTHER }), { T1, G1, ME, OTHER });
    await page.evaluate(installHistory);
    await page.evaluate((ev) => window.__emit('core-event', ev), { type: 'guild.ready', host: H, user_id: ME, guilds: [studio] });
    await page.waitForSelector('[data-testid="message"]');
  }

  // The list's scroll position, or the top of message `id`, once it has
  // stayed the same for ten frames (at most 600).
  const stillFor = (page, id = null) =>
    page.evaluate(async (id) => {
      const read = () => (id === null ? document.querySelector('.message-list').scrollTop : document.querySelector(`[data-id="${id}"]`)?.getBoundingClientRect().top ?? null);
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      let last = read();
      for (let n = 0, same = 0; n < 600 && same < 10; n++) {
        await frame();
        const now = read();
        same = now === last ? same + 1 : 0;
        last = now;
      }
      return last;
    }, id);

  const visibleIds = (page) =>
    page.$$eval('[data-testid="message"]', (els) => {
      const box = document.querySelector('.message-list').getBoundingClientRect();
      return els.filter((e) => { const r = e.getBoundingClientRect(); return r.bottom > box.top && r.top < box.bottom; }).map((e) => e.dataset.id);
    });

  it('opens a channel at its newest message and pages up without moving what is shown', async () => {
    const plan = shellPlan({ ops: { 'app.status': { value: loggedIn }, 'guild.list': { value: [] } } });
    const { page, context, errors } = await openPage(env, plan);
    await openGeneral(page);
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="message"]')].some((e) => e.dataset.id.endsWith('120')));
    const lastVisible = (await visibleIds(page)).at(-1);
    assert.ok(lastVisible.endsWith('0120'), lastVisible);
    // the DOM holds a slice of the history, not all of it
    assert.ok((await page.$$('[data-testid="message"]')).length < 50);

    // scroll up step by step until the older page is asked for
    await page.evaluate(() => { window.__holdOlder = true; });
    const anchor = async () => page.evaluate(() => {
      const box = document.querySelector('.message-list').getBoundingClientRect();
      const el = [...document.querySelectorAll('[data-testid="message"]')].find((e) => e.getBoundingClientRect().top >= box.top);
      return { id: el.dataset.id, top: el.getBoundingClientRect().top };
    });
    // with the wheel, as a reader scrolls
    const list = await (await page.$('.message-list')).boundingBox();
    await page.mouse.move(list.x + list.width / 2, list.y + list.height / 2);
    for (let i = 0; i < 40; i++) {
      await page.mouse.wheel(0, -300);
      await page.waitForTimeout(60);
      if ((await calls(page, (c) => c.cmd === 'core_call' && c.args.req.op === 'message.list' && c.args.req.before)).length) break;
    }
    // and a little back down: the page then comes while the list last
    // scrolled down, when it does not make up for the new messages' sizes
    await page.mouse.wheel(0, 40);
    // the list settles before it is measured: a starved machine draws the
    // wheel's last steps and the list's corrections some frames late
    await stillFor(page);
    const before = await anchor();
    const older = coreOps(await calls(page), 'message.list').filter((c) => c.args.req.before);
    assert.equal(older.length, 1);
    assert.equal(older[0].args.req.before, `01H${String(71).padStart(23, '0')}`);
    await page.waitForFunction(() => typeof window.__releaseOlder === 'function');
    // the page is drawn as on a slow machine, frames after it came
    const cdp = await context.newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 8 });
    await page.evaluate(() => window.__releaseOlder());
    await page.waitForSelector(`[data-id="01H${String(70).padStart(23, '0')}"]`, { state: 'attached' });
    await page.waitForTimeout(300);
    const after = await stillFor(page, before.id);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
    assert.ok(after !== null && Math.abs(after - before.top) <= 4, `${before.id} moved from ${before.top} to ${after}`);

    // back at the bottom, a new message is followed
    await page.click('[data-testid="jump-present"]');
    await page.waitForFunction(() => !document.querySelector('[data-testid="jump-present"]'));
    const created = { id: `01H${String(121).padStart(23, '0')}`, channel_id: T1, guild_id: G1, author_id: OTHER, content: 'a new one', attachments: [], created_at_ms: Date.now(), edited_at_ms: null, nonce: null };
    await page.evaluate((ev) => window.__emit('core-event', ev), { type: 'guild.event', host: H, event: { t: 'message.create', d: created } });
    await page.waitForFunction((id) => {
      const el = document.querySelector(`[data-id="${id}"]`);
      const box = document.querySelector('.message-list').getBoundingClientRect();
      return el && el.getBoundingClientRect().bottom <= box.bottom + 1;
    }, created.id);
    await page.screenshot({ path: shotPath('guilds-messages.png') });
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('a send shows as pending, the list follows it, and a cancelled send comes back into the composer', async () => {
    const plan = shellPlan({ ops: { 'app.status': { value: loggedIn }, 'guild.list': { value: [] }, 'typing.start': { value: null } } });
    const { page, context, errors } = await openPage(env, plan);
    await openGeneral(page);
    await page.evaluate((ev) => window.__emit('core-event', ev), { type: 'guild.event', host: H, event: { t: 'typing.start', d: { guild_id: G1, channel_id: T1, user_id: OTHER } } });
    await page.waitForSelector('[data-testid="typing-indicator"] >> text=Bea is typing…');
    // sends wait until the test answers them
    await page.evaluate(() => {
      const previous = window.__answerOp;
      window.__sends = [];
      window.__answerOp = (req) => (req.op === 'message.send' ? new Promise((resolve, reject) => window.__sends.push({ req, resolve, reject })) : previous(req));
    });
    await page.fill('[data-testid="composer-field"]', 'first words');
    await page.press('[data-testid="composer-field"]', 'Enter');
    await page.waitForSelector('[data-testid="pending-send"][data-state="sending"]');
    assert.equal(await page.inputValue('[data-testid="composer-field"]'), '');
    const nonce = await page.evaluate(() => window.__sends[0].req.nonce);
    assert.match(nonce, /^[0-9a-f]{24}$/);
    // the answer replaces the pending row with the message, at the end of the list
    await page.evaluate(({ nonce, T1, G1, ME }) => window.__sends[0].resolve({ id: `01H${String(500).padStart(23, '0')}`, channel_id: T1, guild_id: G1, author_id: ME, content: 'first words', attachments: [], created_at_ms: Date.now(), edited_at_ms: null, nonce }), { nonce, T1, G1, ME });
    await page.waitForFunction(() => !document.querySelector('[data-testid="pending-send"]'));
    await page.waitForFunction((id) => {
      const el = document.querySelector(`[data-id="${id}"]`);
      const box = document.querySelector('.message-list').getBoundingClientRect();
      return el && el.getBoundingClientRect().bottom <= box.bottom + 1;
    }, `01H${String(500).padStart(23, '0')}`);

    // a cancelled send puts its text back before what was typed since
    await page.fill('[data-testid="composer-field"]', 'second try');
    await page.press('[data-testid="composer-field"]', 'Enter');
    await page.waitForSelector('[data-testid="pending-send"]');
    await page.fill('[data-testid="composer-field"]', 'typed meanwhile');
    await page.evaluate(() => window.__sends[1].reject({ code: 'cancelled', server: null, detail: null }));
    await page.waitForFunction(() => !document.querySelector('[data-testid="pending-send"]'));
    assert.equal(await page.inputValue('[data-testid="composer-field"]'), 'second try\ntyped meanwhile');

    // a failed send stays with its reason and can be sent again
    await page.fill('[data-testid="composer-field"]', 'third');
    await page.press('[data-testid="composer-field"]', 'Enter');
    await page.evaluate(() => window.__sends[2].reject({ code: 'server', server: 'rate_limited', detail: null }));
    await page.waitForSelector('[data-testid="pending-send"][data-state="failed"]');
    assert.match(await page.textContent('[data-testid="pending-send"]'), /Too many messages at once/);
    await page.click('text=Send again');
    await page.waitForSelector('[data-testid="pending-send"][data-state="sending"]');
    const nonces = await page.evaluate(() => window.__sends.map((s) => s.req.nonce));
    assert.equal(nonces.length, 4);
    assert.notEqual(nonces[3], nonces[2]);
    assert.deepEqual(errors, []);
    await page.screenshot({ path: shotPath('guilds-composer.png') });
    await context.close();
  });
});

