import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { appStore, initialAppState } from '../../app/store';
import { installFakeShell, type FakeShell } from '../../test/fakeShell';
import { toastStore } from '../../ui/toasts';
import { accountDoc, chooseAccountDocument, emptyDoc, type AccountDoc } from './accountStore';
import { ch, G, guildFull, H, ME, OTHER } from './fixtures';
import { correctSelection, openGuild, selectByUser, startupChoice } from './selection';
import { EMPTY_GUILDS, guildStore, storeItems, type GuildState } from './store';
import { startGuilds } from './subscription';
import { guildKey, type GuildFull } from './types';

const G2 = '01HGUILD00000000000000000B';
const G3 = '01HGUILD00000000000000000C';
const T1 = '01HCHAN00000000000000000T1';
const T2 = '01HCHAN00000000000000000T2';
const WELCOME = '01HCHAN0000000000000000WEL';
const V1 = '01HCHAN00000000000000000V1';

const item = (full: GuildFull) => ({ host: H, host_pinned: false, my_user_id: ME, full, stale: false });
const store = (...fulls: GuildFull[]): GuildState => storeItems(EMPTY_GUILDS, fulls.map(item));
const two = guildFull({ id: G, channels: [ch(V1, 'voice', 0, { guild_id: G }), ch(T2, 'text', 2, { guild_id: G }), ch(T1, 'text', 1, { guild_id: G })] });
const withDefault = guildFull({ id: G2, is_default: true, channels: [ch(T1, 'text', 0, { guild_id: G2 }), ch(WELCOME, 'text', 5, { guild_id: G2, name: '#Bienvenue' })] });
const doc = (over: Partial<AccountDoc>): AccountDoc => ({ ...emptyDoc(), ...over });

describe('start-up choice', () => {
  it.each([
    { name: 'lastView with its channel', s: store(two, withDefault), d: doc({ lastView: { host: H, guildId: G, channelId: T2 } }), want: [G, T2] },
    { name: 'lastView whose channel is gone: its lastChannel', s: store(two, withDefault), d: doc({ lastView: { host: H, guildId: G, channelId: '01HCHAN000000000000000GONE' }, lastChannel: { [guildKey(H, G)]: T2 } }), want: [G, T2] },
    { name: 'lastView whose lastChannel is a voice channel: the first text channel', s: store(two), d: doc({ lastView: { host: H, guildId: G, channelId: null }, lastChannel: { [guildKey(H, G)]: V1 } }), want: [G, T1] },
    { name: 'lastView of a guild no longer there: the default guild’s welcome channel', s: store(two, withDefault), d: doc({ lastView: { host: H, guildId: G3, channelId: T1 } }), want: [G2, WELCOME] },
    { name: 'the first guild in order with its lastChannel', s: store(two), d: doc({ lastChannel: { [guildKey(H, G)]: T2 } }), want: [G, T2] },
    { name: 'no guild: nothing', s: EMPTY_GUILDS, d: doc({}), want: null },
  ])('$name', ({ s, d, want }) => {
    const choice = startupChoice(s, d);
    expect(choice ? [choice.guild!.guild_id, choice.channelId] : null).toEqual(want);
  });
});

describe('selection correction', () => {
  const s = store(two);
  it.each([
    { name: 'an unknown guild means none', req: { guild: { host: H, guild_id: G3 }, channelId: T1 }, want: [null, null] },
    { name: 'an unknown channel: the first text channel', req: { guild: { host: H, guild_id: G }, channelId: 'nope' }, want: [G, T1] },
    { name: 'a voice channel stays', req: { guild: { host: H, guild_id: G }, channelId: V1 }, want: [G, V1] },
    { name: 'another host is another guild', req: { guild: { host: 'https://x.test', guild_id: G }, channelId: T1 }, want: [null, null] },
  ])('$name', ({ req, want }) => {
    const c = correctSelection(s, req);
    expect([c.guild?.guild_id ?? null, c.channelId]).toEqual(want);
  });
});

describe('guild subscription', () => {
  let shell: FakeShell;
  let stop: () => void;
  const emit = (detail: unknown) => window.dispatchEvent(new CustomEvent('core-event', { detail }));
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const sel = () => appStore.get().selection;

  beforeEach(() => {
    localStorage.clear();
    toastStore.set([]);
    appStore.set({ ...initialAppState, boot: 'ready', profile: { state: 'logged_in' }, session: { handle: 'me@h.test', origin: H, account_id: 'ACC' } });
    shell = installFakeShell();
  });
  afterEach(() => {
    stop?.();
    shell.remove();
    chooseAccountDocument(null, null);
  });

  it('selects at start after guild.list and records the choice', async () => {
    shell.answerOp('guild.list', () => [item(two)]);
    stop = startGuilds();
    await settle();
    expect(sel()).toEqual({ guild: { host: H, guild_id: G }, channelId: T1 });
    expect(accountDoc.get().lastView).toEqual({ host: H, guildId: G, channelId: T1 });
    expect(JSON.parse(localStorage.getItem(`vellum.acct.v1.${H}|ACC`)!).lastChannel).toEqual({ [guildKey(H, G)]: T1 });
  });

  it('after a failed guild.list still selects once the host is ready', async () => {
    shell.answerOp('guild.list', () => Promise.reject({ code: 'network', server: null, detail: null }));
    stop = startGuilds();
    await settle();
    expect(sel().guild).toBeNull();
    emit({ type: 'guild.ready', host: H, user_id: ME, guilds: [two] });
    expect(sel()).toEqual({ guild: { host: H, guild_id: G }, channelId: T1 });
  });

  it('leaves a choice the user made alone', async () => {
    let answer!: (v: unknown) => void;
    shell.answerOp('guild.list', () => new Promise((r) => (answer = r)));
    stop = startGuilds();
    guildStore.set(store(two, withDefault));
    openGuild({ host: H, guild_id: G2 });
    answer([item(two), item(withDefault)]);
    await settle();
    expect(sel()).toEqual({ guild: { host: H, guild_id: G2 }, channelId: T1 });
  });

  it('moves the selection to no guild when this user is removed from it', async () => {
    shell.answerOp('guild.list', () => [item(two)]);
    stop = startGuilds();
    await settle();
    emit({ type: 'guild.event', host: H, event: { t: 'member.remove', d: { guild_id: G, user_id: OTHER } } });
    expect(sel().guild).not.toBeNull();
    emit({ type: 'guild.event', host: H, event: { t: 'member.remove', d: { guild_id: G, user_id: ME } } });
    expect(guildStore.get().order).toEqual([]);
    expect(sel()).toEqual({ guild: null, channelId: null });
  });

  it('shows the deleted-channel toast once and moves to the first text channel', async () => {
    shell.answerOp('guild.list', () => [item(two)]);
    stop = startGuilds();
    await settle();
    selectByUser({ guild: { host: H, guild_id: G }, channelId: T2 });
    emit({ type: 'guild.event', host: H, event: { t: 'channel.delete', d: { id: T2, guild_id: G } } });
    expect(sel().channelId).toBe(T1);
    emit({ type: 'guild.event', host: H, event: { t: 'channel.delete', d: { id: V1, guild_id: G } } });
    expect(toastStore.get().map((t) => [t.key, t.params])).toEqual([['guilds.channels.deleted_toast', { name: T2.toLowerCase() }]]);
  });

  it('asks guild.list again after a lagged stream', async () => {
    shell.answerOp('guild.list', () => [item(two)]);
    stop = startGuilds();
    await settle();
    window.dispatchEvent(new CustomEvent('core-event-lagged'));
    await settle();
    expect(shell.calls.filter((c) => (c.args.req as { op: string }).op === 'guild.list')).toHaveLength(2);
  });
});
