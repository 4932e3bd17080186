// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { EMPTY_GUILDS, isDown, reduceCoreEvent, storeItems, type GuildState } from './store';
import { ch, G, guildFull, H, member, ME, OTHER } from './fixtures';
import { guildKey, type GuildFull } from './types';
import type { CoreEvent } from '../../bridge/types';

const G2 = '01HGUILD00000000000000000B';
const KEY = guildKey(H, G);
const KEY2 = guildKey(H, G2);
const ready = (guilds: GuildFull[], host = H) => ({ type: 'guild.ready', host, user_id: ME, guilds });
const ev = (t: string, d: unknown, host = H) => ({ type: 'guild.event', host, event: { t, d } });
const conn = (state: string, extra: Record<string, unknown> = {}) => ({ type: 'host.connection', host: H, state, error: null, retry_at_ms: null, ...extra });
const run = (events: CoreEvent[], start: GuildState = EMPTY_GUILDS, now = 1000) => events.reduce((s, e) => reduceCoreEvent(s, e, now), start);
const item = (full: GuildFull, stale: boolean, host_pinned = false) => ({ host: H, host_pinned, my_user_id: ME, full, stale });

describe('guild.ready', () => {
  it('stores the host ready, keeps the order and removes the guilds it omits', () => {
    let s = run([ready([guildFull(), guildFull({ id: G2, name: 'Two' })])]);
    expect(s.order).toEqual([KEY, KEY2]);
    expect(s.hosts[H]).toMatchObject({ state: 'ready', userId: ME, readyCount: 1, lostAt: null });
    s = run([ready([guildFull({ id: G2, name: 'Two again' })])], s);
    expect(Object.keys(s.guilds)).toEqual([KEY2]);
    expect(s.order).toEqual([KEY2]);
    expect(s.guilds[KEY2]!.full.guild.name).toBe('Two again');
    expect(s.hosts[H]!.readyCount).toBe(2);
  });

  it('leaves other hosts alone and keeps hostPinned', () => {
    const other = 'https://other.test';
    let s = storeItems(EMPTY_GUILDS, [item(guildFull(), false, true)]);
    s = run([ready([guildFull({ id: G2 })], other), ready([guildFull()])], s);
    expect(s.guilds[KEY]!.hostPinned).toBe(true);
    expect(s.guilds[guildKey(other, G2)]).toBeDefined();
  });

  it('clears the host’s typing entries', () => {
    let s = run([ready([guildFull()]), ev('typing.start', { guild_id: G, channel_id: 'C', user_id: OTHER })]);
    expect(s.typing[`${H}|C`]).toEqual({ [OTHER]: 6000 });
    s = run([ready([guildFull()])], s);
    expect(s.typing).toEqual({});
  });
});

describe('stored list items', () => {
  const live = guildFull({ name: 'Live' });
  const stale = guildFull({ name: 'Stale' });
  it.each([
    { name: 'a stale item never replaces a live entry', first: [item(live, false)], then: [item(stale, true)], want: 'Live', wantStale: undefined },
    { name: 'a live item replaces a stale entry', first: [item(stale, true)], then: [item(live, false)], want: 'Live', wantStale: undefined },
    { name: 'a stale item fills an empty store', first: [], then: [item(stale, true)], want: 'Stale', wantStale: true },
  ])('$name', ({ first, then, want, wantStale }) => {
    const s = storeItems(storeItems(EMPTY_GUILDS, first), then);
    expect(s.guilds[KEY]!.full.guild.name).toBe(want);
    expect(s.guilds[KEY]!.stale).toBe(wantStale);
  });

  it('ignores a stale item of a host that has been ready', () => {
    let s = run([ready([])]);
    s = storeItems(s, [item(stale, true)]);
    expect(s.guilds).toEqual({});
  });

  it('ignores what is not a list of items', () => {
    expect(storeItems(EMPTY_GUILDS, { nope: 1 })).toBe(EMPTY_GUILDS);
    expect(storeItems(EMPTY_GUILDS, [{ host: H, full: {} }, null])).toBe(EMPTY_GUILDS);
  });
});

describe('guild events', () => {
  const base = run([ready([guildFull({ channels: [ch('C1', 'text', 0), ch('C2', 'text', 1)] })])]);
  const full = (s: GuildState) => s.guilds[KEY]!.full;

  it('removes the whole guild when this user is removed, only the member otherwise', () => {
    const other = run([ev('member.remove', { guild_id: G, user_id: OTHER })], base);
    expect(full(other).members.map((m) => m.user_id)).toEqual([ME]);
    const me = run([ev('member.remove', { guild_id: G, user_id: ME })], base);
    expect(me.guilds).toEqual({});
    expect(me.order).toEqual([]);
  });

  it.each([
    { t: 'channel.create', d: ch('C3', 'voice', 2), check: (s: GuildState) => full(s).channels.map((c) => c.id), want: ['C1', 'C2', 'C3'] },
    { t: 'channel.update', d: ch('C1', 'text', 9, { name: 'renamed' }), check: (s: GuildState) => full(s).channels.map((c) => `${c.id}:${c.name}`), want: ['C1:renamed', 'C2:c2'] },
    { t: 'channel.delete', d: { id: 'C1', guild_id: G }, check: (s: GuildState) => full(s).channels.map((c) => c.id), want: ['C2'] },
    { t: 'member.add', d: member('01HUSER000000000000000000C'), check: (s: GuildState) => full(s).members.length, want: 3 },
    { t: 'member.update', d: member(OTHER, [], 'Bee'), check: (s: GuildState) => full(s).members.map((m) => m.display_name), want: ['', 'Bee'] },
    { t: 'role.update', d: { id: G, guild_id: G, name: 'everyone', color: 0, position: 0, perms: '1' }, check: (s: GuildState) => full(s).roles.map((r) => r.perms), want: ['1'] },
    { t: 'guild.update', d: { id: G, name: 'Renamed', icon_sha256: null, description: '', owner_id: OTHER }, check: (s: GuildState) => full(s).guild.name, want: 'Renamed' },
    { t: 'voice.state', d: { guild_id: G, channel_id: 'V', user_id: OTHER }, check: (s: GuildState) => full(s).voice_states.map((v) => v.channel_id), want: ['V'] },
  ])('$t', ({ t, d, check, want }) => {
    expect(check(run([ev(t, d)], base))).toEqual(want);
  });

  it('moves a voice state and drops it when the user leaves', () => {
    let s = run([ev('voice.state', { guild_id: G, channel_id: 'V1', user_id: OTHER }), ev('voice.state', { guild_id: G, channel_id: 'V2', user_id: OTHER })], base);
    expect(full(s).voice_states.map((v) => v.channel_id)).toEqual(['V2']);
    s = run([ev('voice.state', { guild_id: G, channel_id: null, user_id: OTHER })], s);
    expect(full(s).voice_states).toEqual([]);
  });

  it('stores a created guild with the host’s user id, after the known ones', () => {
    const s = run([ev('guild.create', { guild: guildFull({ id: G2 }) })], base);
    expect(s.order).toEqual([KEY, KEY2]);
    expect(s.guilds[KEY2]!.myUserId).toBe(ME);
  });

  it.each([
    ['a guild not in the store', ev('member.remove', { guild_id: G2, user_id: ME })],
    ['an ignored kind', ev('invite.create', { guild_id: G })],
    ['a removal of an unknown member', ev('member.remove', { guild_id: G, user_id: '01HUSER0000000000000NOBODY' })],
    ['a malformed payload', ev('channel.update', 'nope')],
    ['an unknown host state', conn('sleeping')],
    ['a session still logged in', { type: 'session.changed', status: { state: 'logged_in' } }],
  ] as [string, { type: string }][])('returns the same value for %s', (_name, e) => {
    expect(run([e], base)).toBe(base);
  });

  it('resets everything when the session ends', () => {
    expect(run([{ type: 'session.changed', status: { state: 'logged_out' }, session: null }], base)).toBe(EMPTY_GUILDS);
  });
});

describe('host.connection', () => {
  const wasReady = run([ready([])]);

  it('keeps the first time the host went down', () => {
    let s = reduceCoreEvent(wasReady, conn('reconnecting'), 1000);
    s = reduceCoreEvent(s, conn('reconnecting', { retry_at_ms: 9000 }), 5000);
    expect(s.hosts[H]).toMatchObject({ state: 'reconnecting', lostAt: 1000, retryAtMs: 9000, readyCount: 1, userId: ME });
    s = run([ready([])], s);
    expect(s.hosts[H]!.lostAt).toBeNull();
  });

  it('gives the same value when nothing changed', () => {
    const s = reduceCoreEvent(wasReady, conn('reconnecting'), 1000);
    expect(reduceCoreEvent(s, conn('reconnecting'), 2000)).toBe(s);
  });

  it.each([
    { name: 'a pin mismatch is kept while connecting', events: [conn('failed', { error: { code: 'pin_mismatch', server: null, detail: null }, retry_at_ms: 5 }), conn('connecting')], cert: 'pin_mismatch', tooOld: undefined },
    { name: 'and dropped once ready or closed', events: [conn('failed', { error: { code: 'tls_untrusted', server: null, detail: null } }), conn('closed')], cert: undefined, tooOld: undefined },
    { name: 'a too-old client is kept while reconnecting', events: [conn('failed', { error: { code: 'server', server: 'client_too_old', detail: null } }), conn('reconnecting')], cert: undefined, tooOld: true },
  ])('$name', ({ events, cert, tooOld }) => {
    const s = run(events as { type: string }[], wasReady);
    expect(s.hosts[H]!.certError).toBe(cert);
    expect(s.hosts[H]!.tooOld).toBe(tooOld);
  });

  it.each([
    { state: 'connecting', retryAtMs: null, readyCount: 0, down: true },
    { state: 'reconnecting', retryAtMs: null, readyCount: 0, down: true },
    { state: 'failed', retryAtMs: null, readyCount: 0, down: false },
    { state: 'failed', retryAtMs: 10, readyCount: 0, down: true },
    { state: 'failed', retryAtMs: null, readyCount: 1, down: true },
    { state: 'ready', retryAtMs: 10, readyCount: 1, down: false },
    { state: 'closed', retryAtMs: 10, readyCount: 1, down: false },
  ] as const)('$state with retry $retryAtMs after $readyCount ready: down $down', (h) => {
    expect(isDown(h)).toBe(h.down);
  });

  it('never marks a failed never-ready host without a retry as lost', () => {
    expect(reduceCoreEvent(EMPTY_GUILDS, conn('failed'), 1000).hosts[H]!.lostAt).toBeNull();
  });
});
