import { it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { calls, coreOps, describeInChromium, openPage, shellPlan, shotPath } from './harness.mjs';
import { channel, fullGuild, loggedInAs, member } from './fixtures/guild.mjs';

const fixtures = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../tests/fixtures/images');
const image = (name) => readFileSync(path.join(fixtures, name));

const H = 'https://chat.test';
const ME = '01HQ0000000000000000000001';
const BEA = '01HQ0000000000000000000002';
const G1 = '01HQG00000000000000000000A';
const T1 = '01HQC00000000000000000000A';
// view, send, attach, manage messages and pin
const PERMS = String(1 + 2 + 4 + 8 + 16384);
const guild = fullGuild({
  id: G1, name: 'Studio', owner_id: BEA, perms: PERMS,
  channels: [channel(T1, G1, 'text', 'general', 0)],
  members: [member(ME, G1, 'Me', 'chat.test'), member(BEA, G1, 'Bea', 'chat.test')],
});
const loggedIn = loggedInAs('me@chat.test', H);
const mid = (n) => `01HQM${String(n).padStart(21, '0')}`;
const sha = (c) => c.repeat(64);
const IMAGES = [
  { file: 'meta.png', mime: 'image/png', sha256: sha('a') },
  { file: 'orient_1.jpg', mime: 'image/jpeg', sha256: sha('b') },
  { file: 'still.gif', mime: 'image/gif', sha256: sha('c') },
  { file: 'still.webp', mime: 'image/webp', sha256: sha('d') },
];

// `count` messages, one a minute, alternating authors; `extra` adds fields per number
function history(count, extra = {}) {
  const t0 = Date.now() - count * 60_000;
  return Array.from({ length: count }, (_, i) => ({ id: mid(i + 1), channel_id: T1, guild_id: G1, author_id: i % 2 ? ME : BEA, content: `message ${i + 1}`, attachments: [], created_at_ms: t0 + i * 60_000, edited_at_ms: null, nonce: null, ...(extra[i + 1] ?? {}) }));
}

// message.list answers from window.__history, like a host would
function answerFromHistory(list) {
  window.__history = list;
  window.__answerOp = (req) => {
    if (req.op !== 'message.list') return undefined;
    const h = window.__history;
    let page;
    if (req.around) {
      const at = h.findIndex((m) => m.id === req.around);
      page = at < 0 ? [] : h.slice(Math.max(0, at - 19), at + 31);
    } else if (req.before) page = h.filter((m) => m.id < req.before).slice(-req.limit);
    else if (req.after) page = h.filter((m) => m.id > req.after).slice(0, req.limit);
    else page = h.slice(-req.limit);
    return [...page].reverse();
  };
}

async function openChannel(env, list, ops = {}, setup = async () => {}) {
  const plan = shellPlan({ ops: { 'app.status': { value: loggedIn }, 'guild.list': { value: [] }, 'typing.start': { value: null }, 'host.limits': { value: { message_chars: 4000, max_upload_mb: 100 } }, ...ops } });
  const opened = await openPage(env, plan);
  const { page } = opened;
  await setup(opened.context);
  await page.waitForSelector('[data-testid="guild-rail"]');
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'core_call' && c.args.req.op === 'guild.list'));
  await page.evaluate(answerFromHistory, list);
  await page.evaluate((ev) => window.__emit('core-event', ev), { type: 'guild.ready', host: H, user_id: ME, guilds: [guild] });
  await page.waitForSelector('[data-testid="message"]');
  return opened;
}

const article = (id) => `article[data-message-id="${id}"]`;

describeInChromium('message view and composer in headless chromium', (env) => {

  it('a message menu opens by keyboard, moves with the arrows and closes with Escape; pin, edit and delete follow', async () => {
    const list = history(6);
    const own = list[5];
    const { page, context, errors } = await openChannel(env, list, {
      'message.pin': { value: { ...own, pinned_at_ms: Date.now(), pinned_by: ME } },
      'message.edit': { value: { ...own, content: 'message 6, reworded', edited_at_ms: Date.now() } },
      'message.delete': { value: null },
    });
    await page.focus(article(own.id));
    await page.keyboard.press('Shift+F10');
    const menu = page.locator('[role="menu"][aria-label="Message menu"]');
    await menu.waitFor();
    const labels = await menu.locator('[data-menu-item], [role="separator"]').evaluateAll((els) => els.map((e) => (e.getAttribute('role') === 'separator' ? '—' : e.querySelector('.menu-label').textContent)));
    assert.deepEqual(labels, ['Reply', 'Edit', 'Pin', 'Delete message', '—', 'Copy text']);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Reply');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Edit');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Copy text');
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement.dataset.messageId), own.id);

    // Enter opens the same menu; Pin is applied from the answer
    await page.keyboard.press('Enter');
    await menu.waitFor();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.waitForSelector(`${article(own.id)} [data-testid="pinned-mark"]`);
    await page.waitForSelector('[data-testid="toast"][data-key="chat.pin.pinned"]');
    assert.deepEqual(coreOps(await calls(page), 'message.pin').map((c) => c.args.req), [{ op: 'message.pin', guild: { host: H, guild_id: G1 }, message_id: own.id }]);

    // E edits in place; Enter saves
    await page.focus(article(own.id));
    await page.keyboard.press('e');
    await page.waitForSelector('[data-testid="inline-editor-field"]');
    await page.fill('[data-testid="inline-editor-field"]', 'message 6, reworded');
    await page.press('[data-testid="inline-editor-field"]', 'Enter');
    await page.waitForSelector(`${article(own.id)} >> text=message 6, reworded`);
    assert.equal(coreOps(await calls(page), 'message.edit')[0].args.req.content, 'message 6, reworded');
    assert.ok(await page.isVisible(`${article(own.id)} .message-edited`));

    // ArrowUp in the empty composer opens the newest own message's editor and
    // keeps the keys there, however many frames the list takes to settle
    await page.focus('[data-testid="composer-field"]');
    await page.keyboard.press('ArrowUp');
    await page.waitForSelector('[data-testid="inline-editor-field"]');
    await page.evaluate(() => new Promise((r) => { let n = 40; const f = () => (--n ? requestAnimationFrame(f) : r()); requestAnimationFrame(f); }));
    await page.keyboard.type('!');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.testid), 'inline-editor-field');
    assert.ok((await page.inputValue('[data-testid="inline-editor-field"]')).endsWith('!'));
    assert.equal(await page.inputValue('[data-testid="composer-field"]'), '');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="inline-editor-field"]', { state: 'detached' });

    // Shift with the toolbar's delete deletes at once; without it, it asks
    await page.hover(article(list[4].id));
    await page.click(`${article(list[4].id)} [data-testid="toolbar-delete"]`);
    await page.waitForSelector('[data-testid="delete-confirm"]');
    await page.click('[data-testid="delete-confirm"] >> text=Cancel');
    await page.hover(article(own.id));
    await page.click(`${article(own.id)} [data-testid="toolbar-delete"]`, { modifiers: ['Shift'] });
    await page.waitForSelector(article(own.id), { state: 'detached' });
    assert.deepEqual(coreOps(await calls(page), 'message.delete').map((c) => c.args.req.message_id), [own.id]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('shows PNG, JPEG, GIF and WebP attachments from vmedia and copies an image to the clipboard as PNG', async () => {
    const attachments = IMAGES.map((x) => ({ sha256: x.sha256, name: x.file, mime: x.mime, size: image(x.file).length, width: 64, height: 48 }));
    const list = history(3, { 3: { attachments, content: 'pictures' } });
    const { page, context, errors } = await openChannel(env, list, { 'media.fetch': { value: null } }, async (ctx) => {
      await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.server.url });
      await ctx.route('https://vmedia.brindle.invalid/**', (route) => {
        const hit = IMAGES.find((x) => route.request().url().endsWith(x.sha256));
        return hit ? route.fulfill({ status: 200, contentType: hit.mime, headers: { 'Access-Control-Allow-Origin': '*' }, body: image(hit.file) }) : route.fulfill({ status: 404 });
      });
    });
    await page.waitForFunction(() => {
      const imgs = [...document.querySelectorAll('[data-testid="attachment-image"] img')];
      return imgs.length === 4 && imgs.every((i) => i.complete && i.naturalWidth > 0);
    });
    const fetched = coreOps(await calls(page), 'media.fetch').map((c) => c.args.req.source);
    assert.deepEqual(fetched.map((s) => s.sha256).sort(), IMAGES.map((x) => x.sha256).sort());
    assert.ok(fetched.every((s) => s.kind === 'attachment' && s.host === H));

    await page.click('[data-testid="attachment-image"] img >> nth=0');
    await page.waitForSelector('[data-testid="image-viewer"]');
    await page.keyboard.press('+');
    assert.equal(await page.textContent('[data-testid="viewer-zoom"]'), '125 %');
    await page.click('[data-testid="viewer-copy"]');
    await page.waitForSelector('[data-testid="toast"][data-key="chat.toast.image_copied"]');
    const pasted = await page.evaluate(async () => {
      const [item] = await navigator.clipboard.read();
      const blob = await item.getType('image/png');
      const bitmap = await createImageBitmap(blob);
      return { types: item.types, width: bitmap.width, height: bitmap.height };
    });
    const { width, height } = await page.evaluate(() => ({ width: document.querySelector('[data-testid="viewer-image"]').naturalWidth, height: document.querySelector('[data-testid="viewer-image"]').naturalHeight }));
    assert.deepEqual(pasted, { types: ['image/png'], width, height });
    await page.screenshot({ path: shotPath('chat-viewer.png') });
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="image-viewer"]', { state: 'detached' });
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('a channel opens at its newest line, and stays there while that message’s picture loads', async () => {
    const tall = Array.from({ length: 40 }, (_, i) => `line ${i + 1}`).join('\n');
    const picture = { sha256: IMAGES[1].sha256, name: IMAGES[1].file, mime: IMAGES[1].mime, size: image(IMAGES[1].file).length };
    // One message, as in a new channel: the welcome above it, the picture's box taller than what is left.
    const list = history(1, { 1: { attachments: [picture], content: tall } });
    let release;
    const held = new Promise((r) => (release = r));
    const { page, context, errors } = await openChannel(env, list, { 'media.fetch': { value: null } }, async (ctx) => {
      await ctx.route('https://vmedia.brindle.invalid/**', async (route) => {
        await held;
        return route.fulfill({ status: 200, contentType: IMAGES[1].mime, headers: { 'Access-Control-Allow-Origin': '*' }, body: image(IMAGES[1].file) });
      });
    });
    const atBottom = () =>
      page.evaluate(() => {
        const el = document.querySelector('.message-list');
        return el.scrollHeight - el.scrollTop - el.clientHeight < 2;
      });
    await page.waitForSelector(`${article(mid(1))} >> text=line 40`);
    await page.waitForTimeout(300);
    assert.equal(await atBottom(), true, 'opened at the newest line');
    assert.equal(await page.$('[data-testid="jump-present"]'), null);
    release();
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="attachment-image"] img')].some((i) => i.complete && i.naturalWidth > 0));
    await page.waitForTimeout(300);
    assert.equal(await atBottom(), true, 'still at the newest line once the picture is in');
    assert.equal(await page.$('[data-testid="jump-present"]'), null);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('a reader who scrolls up as a channel opens stays where they scrolled', async () => {
    // tall messages, so each step up draws rows the list has not measured yet
    const tall = Array.from({ length: 6 }, (_, i) => `row ${i + 1}`).join('\n');
    const list = history(40, Object.fromEntries(Array.from({ length: 40 }, (_, i) => [i + 1, { content: `message ${i + 1}\n${tall}` }])));
    const { page, context, errors } = await openChannel(env, list);
    await page.waitForSelector(`${article(mid(40))} >> text=row 6`);
    const fromBottom = () =>
      page.evaluate(() => {
        const el = document.querySelector('.message-list');
        return el.scrollHeight - el.scrollTop - el.clientHeight;
      });
    // the wheel at once, in steps closer together than the list's settling time after a size change
    const box = await (await page.$('.message-list')).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < 6; i++) {
      await page.mouse.wheel(0, -250);
      await page.waitForTimeout(100);
    }
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.ok((await fromBottom()) > 1000, `scrolled up, not put back at the newest line (${await fromBottom()} px from it)`);
    await page.waitForSelector('[data-testid="jump-present"]');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('the composer grows with its lines up to its cap, scrolls beyond it, and is one line again once cleared', async () => {
    const { page, context, errors } = await openChannel(env, history(3));
    const field = page.locator('[data-testid="composer-field"]');
    const height = async () => (await field.boundingBox()).height;
    const one = await height();
    await field.click();
    const newline = () => page.keyboard.press('Shift+Enter');
    await page.keyboard.type('first');
    assert.equal(await height(), one);
    for (let i = 0; i < 3; i++) await newline().then(() => page.keyboard.type('line'));
    const four = await height();
    assert.ok(four > 3 * one, `four lines ${four} px, one line ${one} px`);
    for (let i = 0; i < 30; i++) await newline().then(() => page.keyboard.type('more'));
    assert.equal(await height(), 260);
    assert.ok(await field.evaluate((el) => el.scrollHeight > el.clientHeight), 'the rest scrolls');
    await page.keyboard.press('Control+a');
    await page.keyboard.press('Backspace');
    assert.equal(await height(), one);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('a reply with a file shows its upload progress, and a cancel puts text, file and reply back', async () => {
    const list = history(4);
    const { page, context, errors } = await openChannel(env, list, { 'message.cancel_send': { value: null } });
    await page.evaluate(() => {
      const previous = window.__answerOp;
      window.__sends = [];
      window.__answerOp = (req) => (req.op === 'message.send' ? new Promise((resolve, reject) => window.__sends.push({ req, resolve, reject })) : previous(req));
    });
    const target = list[2];
    await page.hover(article(target.id));
    await page.click(`${article(target.id)} [aria-label="Reply"]`);
    await page.waitForSelector('[data-testid="reply-bar"] >> text=Replying to Bea');
    const png = image('meta.png');
    await page.setInputFiles('[data-testid="file-input"]', { name: 'head.png', mimeType: 'image/png', buffer: png });
    await page.waitForSelector('[data-testid="tray-item"] >> text=head.png');
    await page.fill('[data-testid="composer-field"]', 'look at this');
    await page.press('[data-testid="composer-field"]', 'Enter');
    await page.waitForSelector('[data-testid="pending-send"][data-state="sending"]');
    assert.equal(await page.$('[data-testid="reply-bar"]'), null);
    assert.equal(await page.$('[data-testid="tray-item"]'), null);

    // as it goes on the wire
    const req = await page.evaluate(() => JSON.parse(JSON.stringify(window.__sends[0].req)));
    assert.equal(req.content, 'look at this');
    assert.equal(req.reply_to, target.id);
    assert.equal(req.reply_mention, true);
    assert.deepEqual(req.attachments, [{ name: 'head.png', bytes_b64: png.toString('base64url') }]);

    await page.evaluate((nonce) => window.__emit('core-event', { type: 'upload.progress', nonce, sent: 500, total: 1000 }), req.nonce);
    await page.waitForFunction(() => document.querySelector('.pending-progress')?.value === 50);
    await page.click('[data-testid="pending-send"] >> text=Cancel upload');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'core_call' && c.args.req.op === 'message.cancel_send'));
    assert.equal(coreOps(await calls(page), 'message.cancel_send')[0].args.req.nonce, req.nonce);
    await page.evaluate(() => window.__sends[0].reject({ code: 'cancelled', server: null, detail: null }));
    await page.waitForFunction(() => !document.querySelector('[data-testid="pending-send"]'));
    assert.equal(await page.inputValue('[data-testid="composer-field"]'), 'look at this');
    await page.waitForSelector('[data-testid="tray-item"] >> text=head.png');
    await page.waitForSelector('[data-testid="reply-bar"] >> text=Replying to Bea');

    // sent again as it was
    await page.press('[data-testid="composer-field"]', 'Enter');
    await page.waitForFunction(() => window.__sends.length === 2);
    const again = await page.evaluate(() => JSON.parse(JSON.stringify(window.__sends[1].req)));
    assert.deepEqual([again.content, again.reply_to, again.attachments], [req.content, req.reply_to, req.attachments]);
    assert.notEqual(again.nonce, req.nonce);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('a reply to an old message jumps there, detaching the window, and comes back to the present', async () => {
    const list = history(120);
    list[119] = { ...list[119], reference: { message_id: list[9].id, author_id: list[9].author_id, snippet: 'message 10', deleted: false } };
    const { page, context, errors } = await openChannel(env, list);
    await page.click(`${article(list[119].id)} [data-testid="reply-ref"]`);
    await page.waitForSelector(`${article(list[9].id)}.flash`);
    const around = coreOps(await calls(page), 'message.list').filter((c) => c.args.req.around);
    assert.deepEqual(around.map((c) => c.args.req.around), [list[9].id]);
    await page.waitForFunction((id) => document.activeElement.dataset.messageId === id, list[9].id);
    await page.waitForSelector('[data-testid="jump-present"] >> text=Back to recent messages');
    await page.click('[data-testid="jump-present"]');
    await page.waitForSelector(article(list[119].id));
    await page.waitForFunction(() => !document.querySelector('[data-testid="jump-present"]'));
    assert.equal(await page.evaluate(() => document.activeElement.dataset.testid), 'composer-field');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('Ctrl+F opens the search bound to the channel; results jump to their message; the pins panel lists and jumps', async () => {
    const list = history(80);
    const hit = list[4];
    const pinned = { ...list[6], pinned_at_ms: Date.now(), pinned_by: BEA };
    const { page, context, errors } = await openChannel(env, list, { 'message.search': { value: { messages: [hit], has_more: false } }, 'message.pins': { value: [pinned] } });
    await page.click('[data-testid="composer-field"]');
    await page.keyboard.press('Control+f');
    await page.waitForSelector('[data-testid="search-panel"]');
    assert.equal(await page.inputValue('[data-testid="search-field"]'), 'in:#general ');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.testid), 'search-field');
    await page.keyboard.type('message from:bea');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid="search-result"]');
    const req = coreOps(await calls(page), 'message.search').at(-1).args.req;
    assert.deepEqual(req, { op: 'message.search', guild: { host: H, guild_id: G1 }, q: 'message', limit: 25, channel_id: T1, author_id: BEA });
    assert.equal(await page.textContent('[data-testid="search-result"] mark'), 'message');
    await page.click('[data-testid="search-result"]');
    await page.waitForSelector(`${article(hit.id)}.flash`);
    assert.ok(coreOps(await calls(page), 'message.list').some((c) => c.args.req.around === hit.id));

    // an unknown member is named, and Escape closes the panel
    await page.fill('[data-testid="search-field"]', 'hello from:nobody');
    await page.press('[data-testid="search-field"]', 'Enter');
    await page.waitForSelector('[data-testid="search-error"] >> text=Member not found: nobody');
    await page.press('[data-testid="search-field"]', 'Escape');
    await page.waitForSelector('[data-testid="search-panel"]', { state: 'detached' });

    await page.click('[data-testid="pins-toggle"]');
    await page.waitForSelector('[data-testid="pin-row"] >> text=message 7');
    await page.click('[data-testid="pin-row"] >> text=Go to message');
    await page.waitForSelector('[data-testid="pins-panel"]', { state: 'detached' });
    await page.waitForSelector(`${article(pinned.id)}.flash`);
    await page.screenshot({ path: shotPath('chat-search.png') });
    assert.deepEqual(errors, []);
    await context.close();
  });
});
