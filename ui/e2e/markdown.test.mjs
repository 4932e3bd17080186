import { it } from 'node:test';
import assert from 'node:assert/strict';
import spec from 'commonmark-spec';
import { calls, describeInChromium, openPage, shellPlan, shotPath } from './harness.mjs';
import { channel, fullGuild, loggedInAs, member } from './fixtures/guild.mjs';
import { domFindings, hostileTexts, megabyte } from './fixtures/hostile.mjs';

const H = 'https://friends.test';
const ME = '01JME000000000000000000ME0';
const BEA = '01JBEA0000000000000000BEA0';
const G = '01JG0000000000000000000G10';
const GENERAL = '01JC00000000000000000GEN0';
const RANDOM = '01JC00000000000000000RND0';
const id = (n) => `01JM${String(n).padStart(22, '0')}`;

const friends = (lastGeneral) =>
  fullGuild({
    id: G, name: 'Friends', owner_id: BEA,
    channels: [
      channel(GENERAL, G, 'text', 'general', 0, { last_message_id: lastGeneral }),
      channel(RANDOM, G, 'text', 'random', 1, { last_message_id: null }),
    ],
    members: [member(ME, G, 'Me', 'friends.test'), member(BEA, G, 'Bea', 'friends.test')],
  });
const message = (n, content, extra = {}) => ({ id: id(n), channel_id: GENERAL, guild_id: G, author_id: BEA, content, attachments: [], created_at_ms: Date.now() - 60_000 + n, edited_at_ms: null, nonce: null, mentions: [], ...extra });

const loggedIn = loggedInAs('me@friends.test', H);
const CODE = Array.from({ length: 30 }, (_, i) => `line ${i + 1}`).join('\n');

// Records every request that is not the page's own.
async function watchRequests(page, own) {
  const outside = [];
  await page.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(own)) return route.continue();
    outside.push(url);
    return route.abort();
  });
  return outside;
}

// Wraps the audio context so that the tones a cue schedules can be read.
function recordTones() {
  window.__tones = [];
  const Real = window.AudioContext;
  window.AudioContext = class extends Real {
    createOscillator() {
      const osc = super.createOscillator();
      const start = osc.start.bind(osc);
      osc.start = (when) => {
        window.__tones.push(osc.frequency.value);
        start(when);
      };
      return osc;
    }
  };
}

describeInChromium('markdown and attention in headless chromium', (env) => {

  it('renders every CommonMark example and the hostile texts without a fault, a request or a forbidden node', async () => {
    const { page, context, errors } = await openPage(env, shellPlan());
    const outside = await watchRequests(page, env.server.url);
    const warnings = [];
    page.on('console', (m) => {
      if (m.type() === 'warning' || m.type() === 'error') warnings.push(m.text());
    });
    await page.waitForSelector('[data-testid="app-ready"]');
    await page.waitForFunction(() => window.__brindleHooks);
    // the megabyte is checked in its plain form; formatting on demand is tried on a shorter long text
    const sources = [...spec.tests.map((t) => t.markdown), ...hostileTexts(), megabyte(), megabyte().slice(0, 30_000)];
    await page.evaluate((s) => window.__brindleHooks.renderMarkdown(s), sources);
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid="markdown-sample"]').length === n, sources.length);
    assert.deepEqual(await page.evaluate(domFindings, '[data-testid="markdown-probe"]'), []);
    assert.deepEqual(outside, []);
    assert.deepEqual(warnings.filter((w) => /markdown render failed/.test(w)), []);
    // a long text waits for the reader; formatting it on demand still leaves nothing forbidden
    await page.locator('[data-testid="markdown-sample"]').last().getByRole('button', { name: 'Show formatting' }).click();
    await page.locator('[data-testid="markdown-sample"]').last().locator('strong').first().waitFor();
    assert.deepEqual(await page.evaluate(domFindings, '[data-testid="markdown-probe"]'), []);
    assert.deepEqual(outside, []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  async function openFriends(page, history, { lastGeneral = history.at(-1)?.id ?? null } = {}) {
    await page.waitForSelector('[data-testid="guild-rail"]');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'core_call' && c.args.req.op === 'guild.list'));
    await page.evaluate(
      ({ history }) => {
        window.__history = history;
        window.__answerOp = (req) => {
          if (req.op === 'message.list') return req.before ? [] : window.__history.filter((m) => m.channel_id === req.channel_id).reverse().slice(0, req.limit);
          if (req.op === 'link.parse') {
            if (/\/i\/[A-Z0-9]+$/.test(req.text)) return { host: {}, kind: { kind: 'invite', code: req.text.split('/').pop() } };
            return Promise.reject({ code: 'link_invalid', server: null, detail: null });
          }
          return undefined;
        };
      },
      { history },
    );
    await page.evaluate((ev) => window.__emit('core-event', ev), { type: 'guild.ready', host: H, user_id: ME, guilds: [friends(lastGeneral)] });
    await page.waitForSelector('[data-testid="message"]');
  }

  // the host's history follows what the events say
  const emit = (page, t, d) =>
    page.evaluate((ev) => {
      const d = ev.event.d;
      const h = window.__history;
      if (ev.event.t === 'message.create') h.push(d);
      if (ev.event.t === 'message.update') h.splice(h.findIndex((m) => m.id === d.id), 1, d);
      window.__emit('core-event', ev);
    }, { type: 'guild.event', host: H, event: { t, d } });

  it('draws messages through the renderer: the hostile ones harmless, code blocks that copy and collapse, links and pills that act', async () => {
    const plan = shellPlan({ ops: { 'app.status': { value: loggedIn }, 'guild.list': { value: [] } }, commands: { open_external: { steps: [{ value: { outcome: 'opened' } }, { error: 'broken' }] } } });
    const { page, context, errors } = await openPage(env, plan);
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.server.url });
    const outside = await watchRequests(page, env.server.url);
    await page.waitForFunction(() => window.__brindleHooks);
    const history = [
      ...hostileTexts().map((t, i) => message(i + 1, t)),
      message(90, 'a megabyte follows'),
      message(91, megabyte()),
      message(95, `ask <@${BEA}> or <@01JNOBODY00000000000000000>`),
      message(96, '[invite](https://friends.test/i/ABCDEFGHJK) and [site](https://example.com/page)'),
      message(97, '```py\n' + CODE + '\n```'),
      message(98, Array.from({ length: 40 }, (_, i) => `long line ${i + 1}`).join('\n'), { channel_id: RANDOM }),
      message(99, Array.from({ length: 40 }, (_, i) => `deep line ${i + 1}`).join('\n') + '\n[the end](https://example.com/end)', { channel_id: RANDOM }),
    ];
    await openFriends(page, history);
    await page.waitForSelector('[data-testid="code-block"]');
    // Recorded once the guild screens have put up their own handlers, which
    // would otherwise replace the recorders when they mount late.
    await page.evaluate(() => ['join.open', 'profile.open'].forEach((n) => window.__brindleHooks.recordCommand(n)));
    assert.deepEqual(await page.evaluate(domFindings, '[data-testid="message"] .message-content'), []);

    // a 30-line block starts collapsed, highlighted as Python, and copies without its last line break
    const block = page.locator('[data-testid="code-block"]').last();
    assert.match(await block.getAttribute('class'), /collapsed/);
    assert.ok(await block.locator('span.hljs-number').count());
    await block.getByRole('button', { name: 'Show more' }).click();
    assert.doesNotMatch(await block.getAttribute('class'), /collapsed/);
    await block.getByRole('button', { name: 'Show less' }).click();
    await block.hover();
    await block.getByRole('button', { name: 'Copy code' }).click();
    await block.getByRole('button', { name: 'Copy code' }).filter({ hasText: 'Copied' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), CODE);

    // an invite goes to the join dialog; a web address to the shell, and its failure shows a toast
    await page.getByRole('link', { name: 'invite' }).click();
    await page.waitForFunction(() => (window.__commandCalls ?? []).some(([n]) => n === 'join.open'));
    const site = page.getByRole('link', { name: 'site' });
    await site.click();
    await site.click({ button: 'middle' });
    await page.getByText('Could not open this link.').waitFor();
    const opened = (await calls(page, (c) => c.cmd === 'open_external')).map((c) => c.args.url);
    assert.deepEqual(opened, ['https://example.com/page', 'https://example.com/page']);
    assert.deepEqual(await page.evaluate(() => window.__commandCalls.filter(([n]) => n === 'join.open').map(([, a]) => a.text)), ['https://friends.test/i/ABCDEFGHJK']);

    // the pill names the member and opens the member card; an unknown id reads as such
    await page.getByRole('button', { name: 'Mention of Bea' }).click();
    await page.waitForFunction(() => (window.__commandCalls ?? []).some(([n]) => n === 'profile.open'));
    assert.deepEqual(await page.evaluate(() => window.__commandCalls.find(([n]) => n === 'profile.open')[1]), { host: H, guildId: G, userId: BEA });
    assert.ok(await page.getByText('@unknown user').count());
    // a long body is clipped with "Show more", which stays open once pressed
    await page.click('[data-testid="channel-row"] >> text=random');
    await page.waitForSelector('[data-testid="message"][data-id="' + id(99) + '"]');
    const body = page.locator('[data-testid="message"][data-id="' + id(98) + '"] [data-testid="message-body"]');
    await body.scrollIntoViewIfNeeded();
    await body.getByRole('button', { name: 'Show more' }).click();
    assert.equal(await body.getByRole('button', { name: 'Show less' }).getAttribute('aria-expanded'), 'true');
    // keyboard focus on a link hidden below the clip opens the body
    const deep = page.locator('[data-testid="message"][data-id="' + id(99) + '"] [data-testid="message-body"]');
    await deep.scrollIntoViewIfNeeded();
    assert.ok(await deep.locator('.clipped').count());
    await deep.getByRole('link', { name: 'the end' }).focus();
    await deep.getByRole('button', { name: 'Show less' }).waitFor();

    await page.screenshot({ path: shotPath('markdown-messages.png') });
    assert.deepEqual(outside, []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('counts mentions into the rail, the channel list and the title; pings and flashes only while blurred', async () => {
    const plan = shellPlan({ ops: { 'app.status': { value: loggedIn }, 'guild.list': { value: [] } }, commands: { flash_window: { value: true } } });
    const { page, context, errors } = await openPage(env, plan);
    await page.addInitScript(recordTones);
    await page.reload();
    await openFriends(page, [message(1, 'hello')]);
    await page.waitForFunction(() => document.title === '#general – Friends – Brindle');
    // the window is not active: mentions in another channel ping and flash
    await page.evaluate(() => {
      document.hasFocus = () => false;
    });
    for (const n of [10, 11, 12]) await emit(page, 'message.create', message(n, `<@${ME}> look`, { channel_id: RANDOM, mentions: [ME] }));
    await page.waitForFunction(() => document.title === '(3) #general – Friends – Brindle');
    assert.equal(await page.getAttribute('[data-testid="rail-guild"]', 'aria-label'), 'Friends, 3 mentions');
    assert.equal(await page.textContent('[data-testid="rail-badge"]'), '3');
    assert.equal(await page.locator('[data-testid="channel-row"]', { hasText: 'random' }).locator('[data-testid="mention-badge"]').textContent(), '3');
    assert.ok((await calls(page, (c) => c.cmd === 'flash_window')).length >= 1);
    // three mentions within 1.5 s ring once: the ping's two tones
    assert.deepEqual(await page.evaluate(() => window.__tones), [880, 1175]);

    // an edit that drops the mention lowers the count
    await emit(page, 'message.update', message(12, 'look', { channel_id: RANDOM, mentions: [] }));
    await page.waitForFunction(() => document.title === '(2) #general – Friends – Brindle');
    // reading the channel clears it
    await page.evaluate(() => {
      document.hasFocus = () => true;
    });
    await page.click('[data-testid="channel-row"] >> text=random');
    await page.waitForFunction(() => document.title === '#random – Friends – Brindle');
    assert.equal(await page.locator('[data-testid="mention-badge"]').count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('mutes a channel and a server from their menus, marks a server read, and switches do-not-disturb on the own member entry', async () => {
    const plan = shellPlan({ ops: { 'app.status': { value: loggedIn }, 'guild.list': { value: [] } }, commands: { flash_window: { value: true } } });
    const { page, context, errors } = await openPage(env, plan);
    await openFriends(page, [message(1, 'hello')]);
    const menuItem = (name) => page.getByRole('menu').getByRole('menuitem', { name });
    await page.click('[data-testid="channel-row"] >> text=random', { button: 'right' });
    await menuItem('Mute this channel').click();
    await page.getByText('Channel random muted').waitFor();
    await page.locator('[data-testid="channel-row"]', { hasText: 'random' }).getByLabel('Channel muted').waitFor();

    // a muted channel still counts, but neither flashes nor pings
    await page.evaluate(() => {
      document.hasFocus = () => false;
    });
    await emit(page, 'message.create', message(10, `<@${ME}>`, { channel_id: RANDOM, mentions: [ME] }));
    await page.waitForFunction(() => document.title.startsWith('(1) '));
    assert.deepEqual(await calls(page, (c) => c.cmd === 'flash_window'), []);

    await page.click('[data-testid="channel-row"] >> text=random', { button: 'right' });
    await menuItem('Unmute this channel').click();
    await page.getByText('Channel random unmuted').waitFor();

    await page.click('[data-testid="rail-guild"]', { button: 'right' });
    await menuItem('Mute this server').click();
    await page.getByText('Server Friends muted').waitFor();
    assert.match(await page.getAttribute('[data-testid="rail-guild"]', 'aria-label'), /Friends, 1 mention \(Server muted\)/);

    await page.click('[data-testid="rail-guild"]', { button: 'right' });
    await menuItem('Mark as read').click();
    await page.waitForFunction(() => document.title === '#general – Friends – Brindle');
    await page.click('[data-testid="rail-guild"]', { button: 'right' });
    assert.equal(await menuItem('Mark as read').getAttribute('aria-disabled'), 'true');
    await page.keyboard.press('Escape');

    // do-not-disturb sits on this user's own entry only
    await page.click(`[data-testid="members-list"] [data-ctx-user-id="${BEA}"] .member-row`, { button: 'right' });
    assert.equal(await page.getByRole('menu').getByRole('menuitemcheckbox', { name: 'Do Not Disturb' }).count(), 0);
    await page.keyboard.press('Escape');
    await page.click(`[data-testid="members-list"] [data-ctx-user-id="${ME}"] .member-row`, { button: 'right' });
    await page.getByRole('menu').getByRole('menuitemcheckbox', { name: 'Do Not Disturb' }).click();
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('vellum.prefs.v1')).dnd), true);
    assert.deepEqual(errors, []);
    await context.close();
  });

  for (const [name, prefs] of [
    ['streamer mode', { streamerMode: true }],
    ['do-not-disturb', { dnd: true }],
  ]) {
    it(`neither flashes nor pings in ${name}, yet counts`, async () => {
      const plan = shellPlan({ ops: { 'app.status': { value: loggedIn }, 'guild.list': { value: [] } }, commands: { flash_window: { value: true } }, storage: { 'vellum.prefs.v1': JSON.stringify(prefs) } });
      const { page, context, errors } = await openPage(env, plan);
      await page.addInitScript(recordTones);
      await page.reload();
      await openFriends(page, [message(1, 'hello')]);
      await page.evaluate(() => {
        document.hasFocus = () => false;
      });
      await emit(page, 'message.create', message(10, `<@${ME}>`, { channel_id: RANDOM, mentions: [ME] }));
      await page.waitForFunction(() => document.title.startsWith('(1) '));
      assert.deepEqual(await calls(page, (c) => c.cmd === 'flash_window'), []);
      assert.deepEqual(await page.evaluate(() => window.__tones), []);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});
