// The page-wide guild store: what the core reports of guild hosts and guilds.
// Every reducer returns a new value on change and the same object otherwise.
import { createStore } from '../../app/observable';
import type { CoreError } from '../../bridge/core';
import type { CoreEvent } from '../../bridge/types';
import { channelKey, guildKey, isGuildFull, isObject, type GuildFull, type GuildListItem } from './types';
import { isMessage, type Message } from '../chat/types';
import { liveCreate, liveDelete, livePin, liveUnpin, liveUpdate, pinsAdd, pinsRemove, pinsUpdate, type MessageWindow } from '../chat/windows';

export type HostConnState = 'connecting' | 'ready' | 'reconnecting' | 'failed' | 'closed';

export interface HostRecord {
  state: HostConnState;
  userId: string | null;
  error: CoreError | null;
  retryAtMs: number | null;
  lostAt: number | null;
  readyCount: number;
  certError?: 'pin_mismatch' | 'tls_untrusted';
  tooOld?: true;
}

export interface GuildEntry {
  host: string;
  hostPinned: boolean;
  myUserId: string;
  full: GuildFull;
  stale?: true;
}

export interface GuildState {
  hosts: Readonly<Record<string, HostRecord>>;
  guilds: Readonly<Record<string, GuildEntry>>;
  order: readonly string[];
  messages: Readonly<Record<string, MessageWindow>>;
  pending: Readonly<Record<string, readonly { nonce: string }[]>>;
  pins: Readonly<Record<string, readonly Message[]>>;
  typing: Readonly<Record<string, Readonly<Record<string, number>>>>;
}

export const EMPTY_GUILDS: GuildState = Object.freeze({ hosts: {}, guilds: {}, order: [], messages: {}, pending: {}, pins: {}, typing: {} });

export const guildStore = createStore<GuildState>(EMPTY_GUILDS);

export const TYPING_MS = 5000;

const HOST_STATES: readonly string[] = ['connecting', 'ready', 'reconnecting', 'failed', 'closed'];

// Connecting, reconnecting, or failed with a retry ahead or after having been ready.
export function isDown(h: Pick<HostRecord, 'state' | 'retryAtMs' | 'readyCount'>): boolean {
  if (h.state === 'connecting' || h.state === 'reconnecting') return true;
  if (h.state === 'failed') return h.retryAtMs !== null || h.readyCount > 0;
  return false;
}

const newHost = (): HostRecord => ({ state: 'connecting', userId: null, error: null, retryAtMs: null, lostAt: null, readyCount: 0 });

function sameHost(a: HostRecord | undefined, b: HostRecord): boolean {
  if (!a) return false;
  return a.state === b.state && a.userId === b.userId && a.error === b.error && a.retryAtMs === b.retryAtMs && a.lostAt === b.lostAt && a.readyCount === b.readyCount && a.certError === b.certError && a.tooOld === b.tooOld;
}

function withHost(s: GuildState, origin: string, rec: HostRecord): GuildState {
  return sameHost(s.hosts[origin], rec) ? s : { ...s, hosts: { ...s.hosts, [origin]: rec } };
}

const asError = (v: unknown): CoreError | null => (isObject(v) && typeof v.code === 'string' ? (v as unknown as CoreError) : null);

export function hostConnection(s: GuildState, host: string, state: HostConnState, error: CoreError | null, retryAtMs: number | null, now: number): GuildState {
  const prev = s.hosts[host] ?? newHost();
  const rec: HostRecord = { state, userId: prev.userId, error, retryAtMs, lostAt: null, readyCount: prev.readyCount };
  if (isDown(rec)) rec.lostAt = prev.lostAt ?? now;
  const connecting = state === 'connecting' || state === 'reconnecting';
  const code = error?.code;
  if (code === 'pin_mismatch' || code === 'tls_untrusted') rec.certError = code;
  else if (connecting && prev.certError) rec.certError = prev.certError;
  if (error?.server === 'client_too_old' || (connecting && prev.tooOld)) rec.tooOld = true;
  return withHost(s, host, rec);
}

function dropHostKeys<T>(map: Readonly<Record<string, T>>, host: string): Readonly<Record<string, T>> {
  const prefix = `${host}|`;
  const keys = Object.keys(map).filter((k) => k.startsWith(prefix));
  if (keys.length === 0) return map;
  const out = { ...map };
  for (const k of keys) delete out[k];
  return out;
}

function dropKeys<T>(map: Readonly<Record<string, T>>, keys: readonly string[]): Readonly<Record<string, T>> {
  if (!keys.some((k) => k in map)) return map;
  const out = { ...map };
  for (const k of keys) delete out[k];
  return out;
}

function putGuild(s: GuildState, key: string, entry: GuildEntry): GuildState {
  const order = s.order.includes(key) ? s.order : [...s.order, key];
  return { ...s, guilds: { ...s.guilds, [key]: entry }, order };
}

function removeGuilds(s: GuildState, keys: readonly string[]): GuildState {
  if (!keys.some((k) => k in s.guilds)) return s;
  const gone = new Set(keys);
  return { ...s, guilds: dropKeys(s.guilds, keys), order: s.order.filter((k) => !gone.has(k)) };
}

export function guildReady(s: GuildState, host: string, userId: string, guilds: readonly GuildFull[]): GuildState {
  const prev = s.hosts[host] ?? newHost();
  let next: GuildState = {
    ...s,
    hosts: { ...s.hosts, [host]: { state: 'ready', userId, error: null, retryAtMs: null, lostAt: null, readyCount: prev.readyCount + 1 } },
    typing: dropHostKeys(s.typing, host),
    pins: dropHostKeys(s.pins, host),
  };
  const present = new Set(guilds.map((g) => guildKey(host, g.guild.id)));
  next = removeGuilds(next, Object.keys(next.guilds).filter((k) => next.guilds[k]!.host === host && !present.has(k)));
  for (const full of guilds) {
    const key = guildKey(host, full.guild.id);
    next = putGuild(next, key, { host, hostPinned: next.guilds[key]?.hostPinned ?? false, myUserId: userId, full });
  }
  return next;
}

// A stale item never replaces a live entry, nor stands for a host that has
// been ready since the reset.
export function storeItem(s: GuildState, item: GuildListItem): GuildState {
  if (!isObject(item) || typeof item.host !== 'string' || !isGuildFull(item.full)) return s;
  const key = guildKey(item.host, item.full.guild.id);
  const prev = s.guilds[key];
  if (item.stale === true && ((prev && !prev.stale) || (s.hosts[item.host]?.readyCount ?? 0) > 0)) return s;
  const entry: GuildEntry = {
    host: item.host,
    hostPinned: typeof item.host_pinned === 'boolean' ? item.host_pinned : (prev?.hostPinned ?? false),
    myUserId: typeof item.my_user_id === 'string' ? item.my_user_id : (prev?.myUserId ?? ''),
    full: item.full,
  };
  if (item.stale === true) entry.stale = true;
  return putGuild(s, key, entry);
}

export function storeItems(s: GuildState, items: unknown): GuildState {
  if (!Array.isArray(items)) return s;
  return items.reduce<GuildState>((acc, item) => storeItem(acc, item as GuildListItem), s);
}

function updateFull(s: GuildState, key: string, fn: (full: GuildFull) => GuildFull): GuildState {
  const entry = s.guilds[key];
  if (!entry) return s;
  const full = fn(entry.full);
  return full === entry.full ? s : { ...s, guilds: { ...s.guilds, [key]: { ...entry, full } } };
}

function upsert<T>(list: readonly T[], item: T, same: (a: T) => boolean): T[] {
  const i = list.findIndex(same);
  if (i < 0) return [...list, item];
  const out = [...list];
  out[i] = item;
  return out;
}

const str = (v: unknown): v is string => typeof v === 'string' && v !== '';

function setIn<T>(map: Readonly<Record<string, T>>, key: string, value: T | undefined): Readonly<Record<string, T>> {
  if (map[key] === value) return map;
  const out = { ...map };
  if (value === undefined) delete out[key];
  else out[key] = value;
  return out;
}

function withChannel(s: GuildState, ck: string, w: MessageWindow | undefined, pins: readonly Message[] | undefined): GuildState {
  const messages = setIn(s.messages, ck, w);
  const p = setIn(s.pins, ck, pins);
  return messages === s.messages && p === s.pins ? s : { ...s, messages, pins: p };
}

function messageEvent(s: GuildState, host: string, t: string, d: Record<string, unknown>): GuildState {
  const guildId = d.guild_id;
  if (!str(guildId) || !s.guilds[guildKey(host, guildId)]) return s;
  switch (t) {
    case 'message.create': {
      if (!isMessage(d)) return s;
      const ck = channelKey(host, d.channel_id);
      let next = withChannel(s, ck, liveCreate(s.messages[ck], d), s.pins[ck]);
      const pending = next.pending[ck];
      if (d.nonce && pending?.some((p) => p.nonce === d.nonce)) next = { ...next, pending: { ...next.pending, [ck]: pending.filter((p) => p.nonce !== d.nonce) } };
      const typing = next.typing[ck];
      if (typing && d.author_id in typing) {
        const { [d.author_id]: _, ...rest } = typing;
        next = { ...next, typing: { ...next.typing, [ck]: rest } };
      }
      return next;
    }
    case 'message.update': {
      if (!isMessage(d)) return s;
      const ck = channelKey(host, d.channel_id);
      return withChannel(s, ck, liveUpdate(s.messages[ck], d), pinsUpdate(s.pins[ck], d));
    }
    case 'message.delete': {
      // without its channel the message cannot be found
      if (!str(d.id) || !str(d.channel_id)) return s;
      const ck = channelKey(host, d.channel_id);
      return withChannel(s, ck, liveDelete(s.messages[ck], d.id), pinsRemove(s.pins[ck], d.id));
    }
    case 'message.pin': {
      if (!isMessage(d) || typeof d.pinned_at_ms !== 'number') return s;
      const ck = channelKey(host, d.channel_id);
      return withChannel(s, ck, livePin(s.messages[ck], d), pinsAdd(s.pins[ck], d));
    }
    case 'message.unpin': {
      if (!str(d.id) || !str(d.channel_id)) return s;
      const ck = channelKey(host, d.channel_id);
      return withChannel(s, ck, liveUnpin(s.messages[ck], d.id), pinsRemove(s.pins[ck], d.id));
    }
    default:
      return s;
  }
}

export function guildEvent(s: GuildState, host: string, t: string, d: unknown, now: number): GuildState {
  if (!isObject(d)) return s;
  switch (t) {
    case 'guild.create': {
      if (!isGuildFull(d.guild)) return s;
      const full = d.guild;
      const key = guildKey(host, full.guild.id);
      const prev = s.guilds[key];
      const myUserId = s.hosts[host]?.userId ?? prev?.myUserId ?? '';
      return putGuild(s, key, { host, hostPinned: prev?.hostPinned ?? false, myUserId, full });
    }
    case 'guild.update':
      if (!str(d.id)) return s;
      return updateFull(s, guildKey(host, d.id), (f) => ({ ...f, guild: d as unknown as GuildFull['guild'] }));
    case 'channel.create':
    case 'channel.update':
      if (!str(d.id) || !str(d.guild_id)) return s;
      return updateFull(s, guildKey(host, d.guild_id), (f) => ({ ...f, channels: upsert(f.channels, d as never, (c) => c.id === d.id) }));
    case 'channel.delete': {
      if (!str(d.id) || !str(d.guild_id)) return s;
      const key = guildKey(host, d.guild_id);
      const next = updateFull(s, key, (f) => (f.channels.some((c) => c.id === d.id) ? { ...f, channels: f.channels.filter((c) => c.id !== d.id) } : f));
      if (!s.guilds[key]) return s;
      const ck = [channelKey(host, d.id)];
      const messages = dropKeys(next.messages, ck);
      const pins = dropKeys(next.pins, ck);
      return messages === next.messages && pins === next.pins ? next : { ...next, messages, pins };
    }
    case 'typing.start': {
      if (!str(d.guild_id) || !str(d.channel_id) || !str(d.user_id) || !s.guilds[guildKey(host, d.guild_id)]) return s;
      const ck = channelKey(host, d.channel_id);
      return { ...s, typing: { ...s.typing, [ck]: { ...(s.typing[ck] ?? {}), [d.user_id]: now + TYPING_MS } } };
    }
    case 'member.add':
    case 'member.update':
      if (!str(d.user_id) || !str(d.guild_id)) return s;
      return updateFull(s, guildKey(host, d.guild_id), (f) => ({ ...f, members: upsert(f.members, d as never, (m) => m.user_id === d.user_id) }));
    case 'member.remove': {
      if (!str(d.user_id) || !str(d.guild_id)) return s;
      const key = guildKey(host, d.guild_id);
      const entry = s.guilds[key];
      if (!entry) return s;
      if (entry.myUserId === d.user_id) return removeGuilds(s, [key]);
      return updateFull(s, key, (f) => (f.members.some((m) => m.user_id === d.user_id) ? { ...f, members: f.members.filter((m) => m.user_id !== d.user_id) } : f));
    }
    case 'role.update':
      if (!str(d.id) || !str(d.guild_id)) return s;
      return updateFull(s, guildKey(host, d.guild_id), (f) => ({ ...f, roles: upsert(f.roles, d as never, (r) => r.id === d.id) }));
    case 'voice.state': {
      if (!str(d.user_id) || !str(d.guild_id)) return s;
      return updateFull(s, guildKey(host, d.guild_id), (f) => {
        const rest = f.voice_states.filter((v) => v.user_id !== d.user_id);
        const voice_states = d.channel_id === null || d.channel_id === undefined ? rest : [...rest, d as never];
        return rest.length === f.voice_states.length && voice_states === rest ? f : { ...f, voice_states };
      });
    }
    case 'message.create':
    case 'message.update':
    case 'message.delete':
    case 'message.pin':
    case 'message.unpin':
      return messageEvent(s, host, t, d);
    default:
      return s;
  }
}

export function reduceCoreEvent(s: GuildState, ev: CoreEvent, now: number): GuildState {
  switch (ev.type) {
    case 'host.connection': {
      if (!str(ev.host) || typeof ev.state !== 'string' || !HOST_STATES.includes(ev.state)) return s;
      const retry = typeof ev.retry_at_ms === 'number' && Number.isFinite(ev.retry_at_ms) ? ev.retry_at_ms : null;
      return hostConnection(s, ev.host, ev.state as HostConnState, asError(ev.error), retry, now);
    }
    case 'guild.ready': {
      if (!str(ev.host) || typeof ev.user_id !== 'string' || !Array.isArray(ev.guilds)) return s;
      return guildReady(s, ev.host, ev.user_id, ev.guilds.filter(isGuildFull));
    }
    case 'guild.event': {
      if (!str(ev.host) || !isObject(ev.event) || typeof ev.event.t !== 'string') return s;
      return guildEvent(s, ev.host, ev.event.t, ev.event.d, now);
    }
    case 'upload.progress': {
      if (!str(ev.nonce) || typeof ev.sent !== 'number' || typeof ev.total !== 'number') return s;
      const { nonce, sent, total } = ev;
      for (const [ck, list] of Object.entries(s.pending)) {
        const i = list.findIndex((p) => p.nonce === nonce);
        if (i < 0) continue;
        const out = [...list];
        out[i] = { ...list[i]!, progress: { sent: Math.min(sent, total), total } } as (typeof list)[number];
        return { ...s, pending: { ...s.pending, [ck]: out } };
      }
      return s;
    }
    case 'session.changed': {
      const state = isObject(ev.status) ? ev.status.state : undefined;
      return state === 'logged_in' ? s : EMPTY_GUILDS;
    }
    default:
      return s;
  }
}
