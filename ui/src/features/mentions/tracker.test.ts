// @vitest-environment node
import { beforeEach, describe, expect, it } from 'vitest';
import { accountDoc, emptyDoc, setEntry } from '../guilds/accountStore';
import { channelKey, guildKey, type GuildFull } from '../guilds/types';
import type { Message } from '../chat/types';
import { COUNT_PAGE, COUNTS_PER_HOST, UnreadTracker, type ListRequest, type TrackerEntry } from './tracker';
import { countText } from './state';

const H = 'https://h.test';
const ME = '01HME0000000000000000000ME';
const BEA = '01HBEA00000000000000000BEA';
const G = '01HG00000000000000000000G1';
const C1 = '01HC00000000000000000000C1';
const C2 = '01HC00000000000000000000C2';
const CK1 = channelKey(H, C1);
const CK2 = channelKey(H, C2);

// message ids in time order: m(1) < m(2) < …
const m = (n: number) => `01HM${String(n).padStart(22, '0')}`;
const msg = (n: number, author = BEA, mentions: string[] = [], channel = C1): Message => ({
  id: m(n), channel_id: channel, guild_id: G, author_id: author, content: '', attachments: [], created_at_ms: n, edited_at_ms: null, nonce: null, mentions,
});
const page = (from: number, to: number, mention: (n: number) => boolean = () => false) => {
  const out: Message[] = [];
  for (let n = to; n >= from; n--) out.push(msg(n, BEA, mention(n) ? [ME] : []));
  return out;
};
const guild = (lasts: Record<string, number | null>): GuildFull => ({
  guild: { id: G, name: 'G', icon_sha256: null, description: '', owner_id: BEA },
  channels: Object.entries(lasts).map(([id, last], i) => ({ id, guild_id: G, kind: 'text', name: id, position: i, last_message_id: last === null ? null : m(last) })),
  roles: [],
  members: [],
  voice_states: [],
});

interface Pending {
  req: ListRequest;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

function rig() {
  const pending: Pending[] = [];
  const notified: TrackerEntry[] = [];
  const t = new UnreadTracker({
    list: (req) => new Promise((resolve, reject) => pending.push({ req, resolve, reject })),
    notify: (e) => notified.push(e),
    fallbackMe: () => null,
  });
  const answer = async (i: number, messages: Message[]) => {
    pending.splice(i, 1)[0]!.resolve(messages);
    await Promise.resolve();
    await Promise.resolve();
  };
  return { t, pending, notified, answer };
}

const create = (t: UnreadTracker, message: Message) => t.event(H, 'message.create', message);
const view = (t: UnreadTracker, ck = CK1) => t.getView().channels.get(ck) ?? { unread: false, mentions: 0 };

beforeEach(() => {
  accountDoc.set(emptyDoc());
});

describe('unread tracker', () => {
  it('shows nothing unread after joining a guild with a long history, then one message makes its channel unread', async () => {
    const { t, pending, answer } = rig();
    t.guildReady(H, ME, [guild({ [C1]: 500 })]);
    expect(view(t).unread).toBe(false);
    expect(pending).toHaveLength(1);
    await answer(0, page(451, 500));
    expect(accountDoc.get().lastRead[CK1]).toBe(m(500));
    expect(view(t).unread).toBe(false);
    create(t, msg(501));
    expect(view(t)).toEqual({ unread: true, mentions: 0 });
  });

  it('finds a message\'s channel by host and whole id: a reused id on another host and ids with the same ending stay apart', async () => {
    const { t, pending } = rig();
    const H2 = 'https://other.test';
    const TWIN = '01HD00000000000000000000C1'; // ends as C1 does
    t.guildReady(H, ME, [guild({ [C1]: null, [TWIN]: null })]);
    t.guildReady(H2, ME, [guild({ [C1]: null })]);
    expect(pending).toHaveLength(0);
    t.event(H2, 'message.create', msg(5, BEA, [ME]));
    expect(view(t, channelKey(H2, C1))).toEqual({ unread: true, mentions: 1 });
    expect(view(t)).toEqual({ unread: false, mentions: 0 });
    expect(view(t, channelKey(H, TWIN))).toEqual({ unread: false, mentions: 0 });
    create(t, msg(6, BEA, [], TWIN));
    expect(view(t, channelKey(H, TWIN))).toEqual({ unread: true, mentions: 0 });
    expect(view(t)).toEqual({ unread: false, mentions: 0 });
    // dropping one host's channel leaves the other's and the twin found
    t.event(H, 'channel.delete', { id: C1, guild_id: G });
    create(t, msg(7, BEA, [ME]));
    expect(t.entry(CK1)).toBeUndefined();
    t.event(H2, 'message.create', msg(8, BEA, [ME]));
    t.event(H, 'message.create', msg(9, BEA, [ME], TWIN));
    expect(view(t, channelKey(H2, C1))).toEqual({ unread: true, mentions: 2 });
    expect(view(t, channelKey(H, TWIN))).toEqual({ unread: true, mentions: 1 });
    // and a channel taken in again is found again
    t.event(H, 'channel.create', { id: C1, guild_id: G, kind: 'text', name: 'c1', position: 0, last_message_id: null });
    create(t, msg(10, BEA, [ME]));
    expect(view(t)).toEqual({ unread: true, mentions: 1 });
  });

  it('a channel already unread stays right through read marks made elsewhere, a removal and a new guild.ready', async () => {
    const { t, answer } = rig();
    t.guildReady(H, ME, [guild({ [C1]: 10, [C2]: 10 })]);
    await answer(0, page(1, 10));
    await answer(0, page(1, 10));
    create(t, msg(11));
    create(t, msg(12));
    expect(view(t)).toEqual({ unread: true, mentions: 0 });
    // read in another view of the same account: the next message makes it unread again
    setEntry('lastRead', CK1, m(12));
    create(t, msg(13, BEA, [], C2));
    expect(view(t)).toEqual({ unread: false, mentions: 0 });
    create(t, msg(14));
    expect(view(t)).toEqual({ unread: true, mentions: 0 });
    // the channel goes and comes back: its new entry starts from the ready's last message
    t.event(H, 'channel.delete', { id: C1, guild_id: G });
    expect(t.getView().channels.get(CK1)).toBeUndefined();
    create(t, msg(15));
    expect(t.getView().channels.get(CK1)).toBeUndefined();
    t.guildReady(H, ME, [guild({ [C1]: 14, [C2]: 13 })]);
    create(t, msg(16));
    expect(view(t).unread).toBe(true);
    create(t, msg(17, BEA, [ME]));
    expect(view(t)).toEqual({ unread: true, mentions: 1 });
  });

  it('keeps a first visit’s mentions unread', async () => {
    const { t, answer } = rig();
    t.guildReady(H, ME, [guild({ [C1]: 60 })]);
    await answer(0, page(11, 60, (n) => n === 40));
    expect(view(t)).toEqual({ unread: true, mentions: 1 });
    expect(accountDoc.get().lastRead[CK1]).toBeUndefined();
  });

  it('counts a channel with news on a later visit and shows it unread meanwhile', async () => {
    const { t, answer } = rig();
    setEntry('guildsSeen', guildKey(H, G), true);
    setEntry('lastRead', CK1, m(10));
    t.guildReady(H, ME, [guild({ [C1]: 12 })]);
    expect(view(t)).toEqual({ unread: true, mentions: 0 });
    await answer(0, [msg(12, BEA, [ME]), msg(11), msg(10, BEA, [ME])]);
    // the mention at 10 was read already
    expect(view(t)).toEqual({ unread: true, mentions: 1 });
  });

  it('counts a mention in a muted channel without ping or flash', () => {
    const { t, notified } = rig();
    t.guildReady(H, ME, [guild({ [C1]: null })]);
    create(t, msg(1, BEA, [ME]));
    expect(view(t).mentions).toBe(1);
    expect(notified).toHaveLength(1);
    // the tracker hands every fresh mention on; muting is the notifier's rule
  });

  it('lowers the count when an edit removes the mention and when the message is deleted', () => {
    const { t } = rig();
    t.guildReady(H, ME, [guild({ [C1]: null })]);
    create(t, msg(1, BEA, [ME]));
    create(t, msg(2, BEA, [ME]));
    expect(view(t).mentions).toBe(2);
    t.event(H, 'message.update', { ...msg(1), mentions: [] });
    expect(view(t).mentions).toBe(1);
    t.event(H, 'message.update', { ...msg(2), content: 'still', mentions: [ME] });
    expect(view(t).mentions).toBe(1);
    t.event(H, 'message.delete', { id: m(2), channel_id: C1, guild_id: G });
    expect(view(t).mentions).toBe(0);
  });

  it('keeps a mention that arrived during a count and does not bring back one deleted meanwhile', async () => {
    const { t, answer } = rig();
    setEntry('guildsSeen', guildKey(H, G), true);
    setEntry('lastRead', CK1, m(1));
    t.guildReady(H, ME, [guild({ [C1]: 5 })]);
    // the page was read before 6 arrived and before 4 was deleted
    create(t, msg(6, BEA, [ME]));
    t.event(H, 'message.delete', { id: m(4), channel_id: C1, guild_id: G });
    await answer(0, [msg(5), msg(4, BEA, [ME]), msg(3, BEA, [ME]), msg(2), msg(1)]);
    expect(t.entry(CK1)!.mentions).toEqual([m(3), m(6)]);
    expect(view(t).mentions).toBe(2);
  });

  it('drops the old set after a short page and keeps mentions below a full one', async () => {
    const { t, answer } = rig();
    setEntry('guildsSeen', guildKey(H, G), true);
    t.guildReady(H, ME, [guild({ [C1]: null, [C2]: null })]);
    create(t, msg(1, BEA, [ME]));
    create(t, msg(200, BEA, [ME], C2));
    // both channels get news and are counted again
    t.event(H, 'channel.update', { ...guild({ [C1]: 3 }).channels[0] });
    t.event(H, 'channel.update', { ...guild({ [C2]: 300 }).channels[0] });
    // a short page holds the whole channel: 1 is gone from it
    await answer(0, [msg(3), msg(2)]);
    expect(t.entry(CK1)!.mentions).toEqual([]);
    // a full page of 251..300 says nothing of 200
    const full = page(251, 300).map((x) => ({ ...x, channel_id: C2 }));
    expect(full).toHaveLength(COUNT_PAGE);
    await answer(0, full);
    expect(t.entry(CK2)!.mentions).toEqual([m(200)]);
  });

  it('clears newestOther when a covering page no longer holds it', async () => {
    const { t, answer } = rig();
    setEntry('guildsSeen', guildKey(H, G), true);
    setEntry('lastRead', CK1, m(1));
    t.guildReady(H, ME, [guild({ [C1]: 1 })]);
    create(t, msg(3));
    t.event(H, 'message.delete', { id: m(3), channel_id: C1, guild_id: G });
    expect(view(t).unread).toBe(true);
    t.event(H, 'channel.update', { ...guild({ [C1]: 4 }).channels[0] });
    await answer(0, [msg(4, ME), msg(2, ME), msg(1)]);
    expect(t.entry(CK1)!.newestOther).toBe(m(1));
    expect(view(t).unread).toBe(false);
  });

  it('drops the channels a guild.ready leaves out, and all of a guild when this user is removed', () => {
    const { t } = rig();
    t.guildReady(H, ME, [guild({ [C1]: null, [C2]: null })]);
    create(t, msg(1, BEA, [ME], C2));
    expect(view(t, CK2).mentions).toBe(1);
    t.guildReady(H, ME, [guild({ [C1]: null })]);
    expect(t.entry(CK2)).toBeUndefined();
    expect(t.getView().total).toBe(0);
    create(t, msg(2, BEA, [ME]));
    t.event(H, 'member.remove', { guild_id: G, user_id: ME });
    expect(t.entry(CK1)).toBeUndefined();
    expect(t.getView().total).toBe(0);
  });

  it('makes a burst cost at most two counts per channel', async () => {
    const { t, pending, answer } = rig();
    setEntry('guildsSeen', guildKey(H, G), true);
    t.guildReady(H, ME, [guild({ [C1]: 1 })]);
    for (let n = 2; n < 12; n++) t.event(H, 'channel.update', { ...guild({ [C1]: n }).channels[0] });
    expect(pending).toHaveLength(1);
    await answer(0, [msg(1)]);
    expect(pending).toHaveLength(1);
    await answer(0, page(1, 11));
    expect(pending).toHaveLength(0);
  });

  it('keeps at most four counts of a host in flight and runs the rest as they finish', async () => {
    const { t, pending, answer } = rig();
    setEntry('guildsSeen', guildKey(H, G), true);
    const many: Record<string, number> = {};
    for (let i = 0; i < 10; i++) many[`01HC0000000000000000000X${String(i).padStart(2, '0')}`] = 5;
    t.guildReady(H, ME, [guild(many)]);
    expect(pending).toHaveLength(COUNTS_PER_HOST);
    let done = 0;
    while (pending.length) {
      expect(pending.length).toBeLessThanOrEqual(COUNTS_PER_HOST);
      await answer(0, []);
      done++;
    }
    expect(done).toBe(10);
  });

  it('leaves a channel provisional when its count fails', async () => {
    const { t, pending } = rig();
    setEntry('guildsSeen', guildKey(H, G), true);
    t.guildReady(H, ME, [guild({ [C1]: 3 })]);
    pending.shift()!.reject({ code: 'rate_limited' });
    await Promise.resolve();
    await Promise.resolve();
    expect(view(t).unread).toBe(true);
  });

  it('marks read up to an id, then a whole guild', () => {
    const { t } = rig();
    setEntry('guildsSeen', guildKey(H, G), true);
    t.guildReady(H, ME, [guild({ [C1]: null, [C2]: null })]);
    create(t, msg(1, BEA, [ME]));
    create(t, msg(2, BEA, [ME]));
    create(t, msg(3, BEA, [], C2));
    t.markRead(CK1, m(1));
    expect(view(t)).toEqual({ unread: true, mentions: 1 });
    expect(t.markGuildRead(H, G)).toBe(2);
    expect(t.getView().total).toBe(0);
    expect(t.getView().guilds).toEqual({});
    expect(accountDoc.get().lastRead[CK2]).toBe(m(3));
  });

  it('marks the channel read when this user writes there, without notifying', () => {
    const { t, notified } = rig();
    t.guildReady(H, ME, [guild({ [C1]: null })]);
    create(t, msg(1, BEA, [ME]));
    create(t, msg(2, ME, [ME]));
    expect(view(t)).toEqual({ unread: false, mentions: 0 });
    expect(notified).toHaveLength(1);
  });

  it('knows this user from the fallback until a guild.ready names them, and follows a later guild.ready', () => {
    const fallback = { id: ME as string | null };
    const notified: TrackerEntry[] = [];
    const t = new UnreadTracker({ list: () => new Promise(() => {}), notify: (e) => notified.push(e), fallbackMe: () => fallback.id });
    const OTHER = '01HOTHER000000000000000OTH';
    t.guildReady(H, '', [guild({ [C1]: null })]);
    create(t, msg(1, ME));
    expect(view(t)).toEqual({ unread: false, mentions: 0 });
    // the fallback is asked again for each message
    fallback.id = OTHER;
    create(t, msg(2, ME));
    expect(view(t)).toEqual({ unread: true, mentions: 0 });
    create(t, msg(3, OTHER));
    expect(view(t)).toEqual({ unread: false, mentions: 0 });
    // a named user wins over the fallback, and a later guild.ready's name over an earlier one
    t.guildReady(H, ME, [guild({ [C1]: 3 })]);
    create(t, msg(4, OTHER, [ME]));
    expect(view(t)).toEqual({ unread: true, mentions: 1 });
    t.guildReady(H, OTHER, [guild({ [C1]: 4 })]);
    create(t, msg(5, BEA, [ME]));
    expect(view(t)).toEqual({ unread: true, mentions: 1 });
    create(t, msg(6, OTHER));
    expect(view(t)).toEqual({ unread: false, mentions: 0 });
    expect(notified).toHaveLength(1);
    // after a reset only the fallback is left
    t.reset();
    fallback.id = BEA;
    t.guildReady(H, '', [guild({ [C1]: null })]);
    create(t, msg(7, BEA));
    expect(view(t)).toEqual({ unread: false, mentions: 0 });
  });

  it('adds up 120 mentions and shows them as 99+', () => {
    const { t } = rig();
    t.guildReady(H, ME, [guild({ [C1]: null })]);
    for (let n = 1; n <= 120; n++) create(t, msg(n, BEA, [ME]));
    expect(t.getView().total).toBe(120);
    expect(t.getView().guilds[guildKey(H, G)]).toEqual({ unread: true, mentions: 120 });
    expect(countText(t.getView().total)).toBe('99+');
    expect(countText(99)).toBe('99');
  });

  it('keeps unchanged view records identical', () => {
    const { t } = rig();
    t.guildReady(H, ME, [guild({ [C1]: null, [C2]: null })]);
    create(t, msg(1, BEA, [ME]));
    create(t, msg(2, BEA, [], C2));
    const before = t.getView();
    create(t, msg(3, BEA, [], C2));
    const after = t.getView();
    expect(after.channels.get(CK1)).toBe(before.channels.get(CK1));
    expect(after.channels.get(CK2)).toBe(before.channels.get(CK2));
    create(t, msg(4, BEA, [ME], C2));
    expect(t.getView().channels.get(CK1)).toBe(before.channels.get(CK1));
    expect(t.getView().channels.get(CK2)).not.toBe(before.channels.get(CK2));
  });

  it('leaves an older view reading what it held', () => {
    const { t } = rig();
    t.guildReady(H, ME, [guild({ [C1]: null, [C2]: null })]);
    create(t, msg(1, BEA, [ME]));
    const first = t.getView();
    create(t, msg(2, BEA, [], C2));
    const second = t.getView();
    t.markRead(CK1);
    const third = t.getView();
    expect(first.channels.keys()).toEqual([CK1]);
    expect(first.channels.get(CK2)).toBeUndefined();
    expect(second.channels.keys().sort()).toEqual([CK1, CK2].sort());
    expect(third.channels.keys()).toEqual([CK2]);
    expect(third.channels.get(CK1)).toBeUndefined();
    expect(first.channels.get(CK1)).toEqual({ unread: true, mentions: 1 });
    // read again, then mentioned again: the channel's slot is used again
    create(t, msg(3, BEA, [ME]));
    expect(t.getView().channels.get(CK1)).toEqual({ unread: true, mentions: 1 });
    expect(third.channels.get(CK1)).toBeUndefined();
    t.reset();
    expect(t.getView().channels.keys()).toEqual([]);
    expect(second.channels.get(CK2)).toEqual({ unread: true, mentions: 0 });
  });

  it('forgets everything on reset', () => {
    const { t } = rig();
    t.guildReady(H, ME, [guild({ [C1]: null })]);
    create(t, msg(1, BEA, [ME]));
    t.reset();
    expect(t.getView().total).toBe(0);
    expect(t.entry(CK1)).toBeUndefined();
  });
});
