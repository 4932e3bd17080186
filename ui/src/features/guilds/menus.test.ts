import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { applyLanguage } from '../../i18n/i18n';
import { sectionsFor, type MenuItem, type MenuTarget, type SeparatorItem } from '../../ui/menus';
import { toastStore } from '../../ui/toasts';
import { accountDoc, emptyDoc } from './accountStore';
import { registerCommand } from './bus';
import { announcement } from './channelOps';
import { ch, G, guildFull, H, member, ME, OTHER, role } from './fixtures';
import { registerGuildMenus } from './menus';
import { EMPTY_GUILDS, guildStore } from './store';
import { guildKey, type Channel, type GuildFull } from './types';

const GEN = '01HCHAN0000000000000000GEN';
const OFF = '01HCHAN0000000000000000OFF';
const CAT = '01HCHAN0000000000000000CAT';
const VOX = '01HCHAN0000000000000000VOX';
const ROLE = '01HROLE0000000000000000MOD';

const bit = (n: number) => (1n << BigInt(n)).toString();
const channels = (withCategory = true): Channel[] => [
  ch(GEN, 'text', 0, { name: 'general' }),
  ch(OFF, 'text', 1, { name: 'off-topic' }),
  ch(VOX, 'voice', 0, { name: 'lounge' }),
  ...(withCategory ? [ch(CAT, 'category', 0, { name: 'Projects' })] : []),
];

// This user with the everyone role's bits 0 and 1 and a role giving `extra`.
function guild(extra: string | null, over: Partial<GuildFull> & { owner?: boolean; is_default?: boolean; withCategory?: boolean } = {}): GuildFull {
  const full = guildFull({
    channels: channels(over.withCategory ?? true),
    roles: [role(G, '3'), ...(extra ? [role(ROLE, extra)] : [])],
    members: [member(ME, extra ? [ROLE] : []), member(OTHER)],
    is_default: over.is_default,
  });
  if (over.owner) full.guild.owner_id = ME;
  return full;
}

function store(full: GuildFull): void {
  guildStore.set({ ...EMPTY_GUILDS, guilds: { [guildKey(H, G)]: { host: H, hostPinned: false, myUserId: ME, full } }, order: [guildKey(H, G)] });
}

const FIELDS: Record<string, (id: string) => Record<string, string>> = {
  guild: () => ({ host: H, guildId: G }),
  'channel-list': () => ({ host: H, guildId: G }),
  channel: (id) => ({ host: H, guildId: G, channelId: id }),
  category: (id) => ({ host: H, guildId: G, categoryId: id }),
  member: (id) => ({ host: H, guildId: G, userId: id, source: 'members' }),
};
const target = (kind: string, id = ''): MenuTarget => ({ kind, fields: FIELDS[kind]!(id), el: document.body });
const items = (kind: string, id = ''): MenuItem[] => sectionsFor(target(kind, id)).flatMap((s) => s.items);
const ids = (kind: string, id = '') => items(kind, id).map((i) => i.id);
const find = (kind: string, id: string, item: string) => items(kind, id).find((i): i is Exclude<MenuItem, SeparatorItem> => i.id === item && i.type !== 'separator');

let undo: () => void;
beforeAll(() => {
  applyLanguage('en');
  undo = registerGuildMenus();
});
afterAll(() => undo());
afterEach(() => {
  guildStore.set(EMPTY_GUILDS);
  accountDoc.set(emptyDoc());
  toastStore.set([]);
});

describe('guild screen menus by rights', () => {
  const MANAGE = bit(11);
  it.each([
    ['a plain member', null, {}, 'guild', '', ['collapse-all', 'leave']],
    ['one who may invite', bit(8), {}, 'guild', '', ['invite', 'collapse-all', 'leave']],
    ['one who manages channels', MANAGE, {}, 'guild', '', ['create-channel', 'create-category', 'collapse-all', 'leave']],
    ['one who manages the guild', bit(13), {}, 'guild', '', ['settings', 'collapse-all', 'leave']],
    ['the owner of a guild', null, { owner: true }, 'guild', '', ['invite', 'create-channel', 'create-category', 'settings', 'collapse-all', 'delete']],
    ['the owner of the default guild', null, { owner: true, is_default: true }, 'guild', '', ['invite', 'create-channel', 'create-category', 'settings', 'collapse-all']],
    ['bit 63', bit(63), { withCategory: false }, 'guild', '', ['invite', 'create-channel', 'create-category', 'settings', 'leave']],
    ['a plain member, channel list', null, {}, 'channel-list', '', ['collapse-all']],
    ['a plain member, no categories', null, { withCategory: false }, 'channel-list', '', []],
    ['one who manages channels, channel list', MANAGE, {}, 'channel-list', '', ['create-text', 'create-voice', 'create-category', 'collapse-all']],
    ['a plain member, text channel', null, {}, 'channel', GEN, []],
    ['one who may invite, text channel', bit(8), {}, 'channel', GEN, ['copy-invite']],
    ['one who manages channels, text channel', MANAGE, {}, 'channel', GEN, ['edit', 'color', 'move-to', 'move-up', 'move-down', 'read-only', 'delete']],
    ['one who manages channels, voice channel', MANAGE, {}, 'channel', VOX, ['edit', 'color', 'move-to', 'move-up', 'move-down', 'delete']],
    ['one who manages channels, no categories', MANAGE, { withCategory: false }, 'channel', GEN, ['edit', 'color', 'move-up', 'move-down', 'read-only', 'delete']],
    ['a plain member, category', null, {}, 'category', CAT, ['collapse']],
    ['one who manages channels, category', MANAGE, {}, 'category', CAT, ['collapse', 'add-channel', 'rename', 'color', 'move-up', 'move-down', 'delete']],
    ['a category id on the channel menu', MANAGE, {}, 'channel', CAT, []],
    ['any member', null, {}, 'member', OTHER, ['view-profile']],
  ] as const)('%s: %s %s', (_, extra, over, kind, id, want) => {
    store(guild(extra, over));
    expect(ids(kind, id)).toEqual(want);
  });

  it('a guild that is not in the store has no items of its own', () => {
    for (const kind of ['guild', 'channel-list', 'channel', 'category']) expect(ids(kind, GEN)).toEqual([]);
  });

  it('mention only while a composer takes it', () => {
    store(guild(null));
    const off = registerCommand('composer.insertMention', () => {});
    expect(ids('member', OTHER)).toEqual(['view-profile', 'mention']);
    expect(ids('member', '01HUSER000000000000000NONE')).toEqual(['view-profile']);
    off();
  });

  it('the moves stop at the ends, and the current colour and category are checked', () => {
    store(guild(bit(11)));
    expect([find('channel', GEN, 'move-up')?.disabled, find('channel', GEN, 'move-down')?.disabled]).toEqual([true, false]);
    expect([find('channel', OFF, 'move-up')?.disabled, find('channel', OFF, 'move-down')?.disabled]).toEqual([false, true]);
    // the only voice channel has nowhere to go
    expect([find('channel', VOX, 'move-up')?.disabled, find('channel', VOX, 'move-down')?.disabled]).toEqual([true, true]);
    const colours = find('channel', GEN, 'color');
    expect(colours?.type === 'submenu' && colours.items.map((i) => [i.id, i.checked, i.swatch ?? null])).toEqual([
      ['color-none', true, null],
      ...['red', 'orange', 'yellow', 'green', 'teal', 'blue', 'purple', 'pink', 'grey'].map((c) => [`color-${c}`, false, c]),
    ]);
    const to = find('channel', GEN, 'move-to');
    expect(to?.type === 'submenu' && to.items.map((i) => [i.label, i.checked])).toEqual([
      ['No category', true],
      ['Projects', false],
    ]);
  });

  it('collapse all turns into expand all once every category is collapsed', () => {
    store(guild(null));
    const all = find('guild', '', 'collapse-all');
    expect(all?.label).toBe('Collapse all');
    if (all?.type === undefined || all.type === 'action') all?.run();
    expect(accountDoc.get().collapsedCategories).toEqual({ [`${H}|${CAT}`]: true });
    expect(find('channel-list', '', 'collapse-all')?.label).toBe('Expand all');
    expect(find('category', CAT, 'collapse')?.label).toBe('Expand');
  });
});

describe('guild screen menu actions', () => {
  let asked: Record<string, unknown>[];
  let fail: Record<string, unknown> | null;
  beforeEach(() => {
    asked = [];
    fail = null;
    (window as unknown as { __brindle: unknown }).__brindle = {
      invoke: async (_cmd: string, args: { req: Record<string, unknown> }) => {
        asked.push(args.req);
        if (fail) throw fail;
        const c = guildStore.get().guilds[guildKey(H, G)]!.full.channels.find((x) => x.id === args.req.channel_id)!;
        if (args.req.op === 'channel.color') return { ...c, color: args.req.color };
        if (args.req.op === 'channel.move') return { ...c, parent_id: args.req.category_id };
        if (args.req.op === 'channel.update' && args.req.read_only) return { ...c, overrides: [{ role_id: G, allow: '0', deny: '2' }] };
        return { ...c, position: args.req.position ?? c.position };
      },
    };
    store(guild(bit(11)));
  });
  afterEach(() => {
    delete (window as unknown as { __brindle?: unknown }).__brindle;
  });
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const channel = (id: string) => guildStore.get().guilds[guildKey(H, G)]!.full.channels.find((c) => c.id === id)!;
  const run = (kind: string, id: string, path: string[]) => {
    let list = items(kind, id);
    for (const step of path.slice(0, -1)) {
      const sub = list.find((i) => i.id === step);
      list = sub?.type === 'submenu' ? sub.items : [];
    }
    const item = list.find((i) => i.id === path.at(-1));
    if (item?.type === 'check') item.toggle(!item.checked);
    else if (item && item.type !== 'separator' && item.type !== 'slider' && item.type !== 'submenu') item.run();
    else throw new Error(`no item ${path.join(' > ')}`);
  };

  it('a move down asks for the new place and swaps the two, and says where it went', async () => {
    run('channel', GEN, ['move-down']);
    await settle();
    expect(asked).toEqual([{ op: 'channel.update', guild: { host: H, guild_id: G }, channel_id: GEN, name: null, position: 1 }]);
    expect([channel(GEN).position, channel(OFF).position]).toEqual([1, 0]);
    expect(announcement.get().text).toBe('general: position 2 of 2');
  });

  it.each([
    [['color', 'color-teal'], { op: 'channel.color', color: 'teal' }, (c: Channel) => c.color, 'teal', ''],
    [['color', 'color-none'], { op: 'channel.color', color: null }, (c: Channel) => c.color ?? null, null, ''],
    [['move-to', `move-to-${CAT}`], { op: 'channel.move', category_id: CAT, position: null }, (c: Channel) => c.parent_id, CAT, 'general moved to Projects.'],
    [['read-only'], { op: 'channel.update', name: null, position: null, read_only: true }, (c: Channel) => c.overrides?.length ?? 0, 1, ''],
  ] as const)('%o sends %o and applies the answer', async (path, req, read, want, said) => {
    const before = announcement.get().n;
    run('channel', GEN, [...path]);
    await settle();
    expect(asked).toEqual([{ guild: { host: H, guild_id: G }, channel_id: GEN, ...req }]);
    expect(read(channel(GEN))).toEqual(want);
    expect(announcement.get().n > before ? announcement.get().text : '').toBe(said);
  });

  it('a refused change leaves the channel as it was and says why', async () => {
    fail = { code: 'server', server: 'missing_permission', detail: null };
    run('channel', GEN, ['move-down']);
    await settle();
    expect([channel(GEN).position, channel(OFF).position]).toEqual([0, 1]);
    expect(toastStore.get().map((t) => [t.key, t.tone])).toEqual([['guilds.error.missing_permission', 'danger']]);
  });
});
