// The side panels of a guild: the search and the pinned messages, one at a time.
import { createStore } from '../../app/observable';
import { coreCall, errorOf } from '../../bridge/core';
import { guildStore } from '../guilds/store';
import { channelKey, guildKey } from '../guilds/types';
import { chatErrorKey } from './actions';
import { hasInFilter, parseSearch, replaceInFilter, inFilter, resolveFrom, resolveIn, SEARCH_LIMIT, tokenize, type SearchError } from './search';
import { isMessage, type Message } from './types';
import { sortPins } from './windows';

export type SearchStatus = 'idle' | 'loading' | 'done' | 'error';

export interface SearchArgs {
  guild: { host: string; guild_id: string };
  q: string;
  channel_id?: string;
  author_id?: string;
  has?: string;
  before?: string;
  after?: string;
  limit: number;
}

export interface SearchState {
  open: boolean;
  host: string | null;
  guildId: string | null;
  input: string;
  boundChannel: string | null;
  status: SearchStatus;
  results: readonly Message[];
  hasMore: boolean;
  shownText: readonly string[];
  error: SearchError | null;
  focusSeq: number;
  seq: number;
  last: SearchArgs | null;
}

const CLOSED: SearchState = { open: false, host: null, guildId: null, input: '', boundChannel: null, status: 'idle', results: [], hasMore: false, shownText: [], error: null, focusSeq: 0, seq: 0, last: null };

export const searchStore = createStore<SearchState>(CLOSED);

export interface PinsPanel {
  host: string;
  channelId: string;
  status: 'loading' | 'done' | 'error';
  error: string | null;
}

export const pinsStore = createStore<PinsPanel | null>(null);

const channelOf = (host: string, guildId: string, id: string | null) => (id ? guildStore.get().guilds[guildKey(host, guildId)]?.full.channels.find((c) => c.id === id) : undefined);

export function openSearch(host: string, guildId: string, channelId: string | null): void {
  pinsStore.set(null);
  const s = searchStore.get();
  const channel = channelOf(host, guildId, channelId);
  if (!s.open || s.host !== host || s.guildId !== guildId) {
    searchStore.set({ ...CLOSED, open: true, host, guildId, input: channel ? inFilter(channel.name) : '', boundChannel: channel?.id ?? null, focusSeq: s.focusSeq + 1, seq: s.seq + 1 });
    return;
  }
  let input = s.input;
  // a filter that already names this channel stays as written
  const named = tokenize(input).find((t) => t.kind === 'filter' && t.key === 'in');
  if (channel && !(named && named.kind === 'filter' && resolveIn(named.value.replace(/^#/, ''), [channel], channel).ok)) input = replaceInFilter(input, channel.name);
  searchStore.set({ ...s, input, boundChannel: channel?.id ?? s.boundChannel, focusSeq: s.focusSeq + 1 });
}

export function closeSearch(): void {
  searchStore.set((s) => ({ ...CLOSED, focusSeq: s.focusSeq, seq: s.seq + 1 }));
}

export function editSearch(input: string): void {
  searchStore.set((s) => ({ ...s, input, boundChannel: s.boundChannel && hasInFilter(input) ? s.boundChannel : null }));
}

function searchError(e: unknown, channelName: string | null): SearchError {
  const error = errorOf(e);
  if (error.code === 'server' && error.server === 'not_found') {
    if (!error.detail) return { key: 'chat.search.old_host' };
    if (channelName !== null) return { key: 'chat.search.unknown_channel', vars: { name: channelName } };
  }
  if (error.code === 'server' && error.server === 'rate_limited') return { key: 'chat.search.rate_limited' };
  return { key: chatErrorKey(e) };
}

async function request(args: SearchArgs, seq: number, append: boolean, channelName: string | null): Promise<void> {
  try {
    const answer = await coreCall<{ messages?: unknown; has_more?: unknown }>({ op: 'message.search', ...args });
    if (searchStore.get().seq !== seq) return;
    const found = Array.isArray(answer?.messages) ? answer.messages.filter(isMessage) : [];
    searchStore.set((s) => {
      const shown = new Set(s.results.map((m) => m.id));
      const results = append ? [...s.results, ...found.filter((m) => !shown.has(m.id))] : found;
      return { ...s, status: 'done', results, hasMore: answer?.has_more === true, error: null };
    });
  } catch (e) {
    if (searchStore.get().seq !== seq) return;
    searchStore.set((s) => ({ ...s, status: 'error', error: searchError(e, channelName) }));
  }
}

// `explicit`: Enter, which reports a field without words; an edit resets to idle instead.
export function runSearch(explicit: boolean): void {
  const s = searchStore.get();
  if (!s.open || !s.host || !s.guildId) return;
  const seq = s.seq + 1;
  const fail = (error: SearchError) => searchStore.set({ ...s, seq, status: 'error', error, results: [], hasMore: false });
  if (s.input.trim() === '') {
    searchStore.set({ ...s, seq, status: 'idle', error: null, results: [], hasMore: false });
    return;
  }
  const r = parseSearch(s.input);
  if (!r.ok) {
    if (r.error.key === 'chat.search.need_words' && !explicit) searchStore.set({ ...s, seq, status: 'idle', error: null, results: [], hasMore: false });
    else fail(r.error);
    return;
  }
  const entry = guildStore.get().guilds[guildKey(s.host, s.guildId)];
  if (!entry) return;
  const args: SearchArgs = { guild: { host: s.host, guild_id: s.guildId }, q: r.parsed.q, limit: SEARCH_LIMIT };
  if (r.parsed.from !== null) {
    const who = resolveFrom(r.parsed.from, entry.full.members);
    if (!who.ok) return fail(who.error);
    args.author_id = who.userId;
  }
  if (r.parsed.in !== null) {
    const where = resolveIn(r.parsed.in, entry.full.channels, channelOf(s.host, s.guildId, s.boundChannel) ?? null);
    if (!where.ok) return fail(where.error);
    args.channel_id = where.channelId;
  }
  if (r.parsed.has) args.has = r.parsed.has;
  if (r.parsed.before) args.before = r.parsed.before;
  if (r.parsed.after) args.after = r.parsed.after;
  searchStore.set({ ...s, seq, status: 'loading', error: null, results: [], hasMore: false, shownText: r.parsed.words, last: args });
  void request(args, seq, false, r.parsed.in);
}

export function loadMoreResults(): void {
  const s = searchStore.get();
  const lastResult = s.results.at(-1);
  if (!s.last || !lastResult || s.status === 'loading') return;
  const seq = s.seq + 1;
  searchStore.set({ ...s, seq, status: 'loading' });
  void request({ ...s.last, before: lastResult.id }, seq, true, null);
}

export async function openPins(host: string, channelId: string): Promise<void> {
  closeSearch();
  pinsStore.set({ host, channelId, status: 'loading', error: null });
  const s = guildStore.get();
  const entry = Object.values(s.guilds).find((g) => g.host === host && g.full.channels.some((c) => c.id === channelId));
  if (!entry) return;
  const key = channelKey(host, channelId);
  const still = () => pinsStore.get()?.host === host && pinsStore.get()?.channelId === channelId;
  try {
    const list = await coreCall<unknown>({ op: 'message.pins', guild: { host, guild_id: entry.full.guild.id }, channel_id: channelId });
    const pins = sortPins(Array.isArray(list) ? list.filter(isMessage) : []);
    guildStore.set((st) => ({ ...st, pins: { ...st.pins, [key]: pins } }));
    if (still()) pinsStore.set({ host, channelId, status: 'done', error: null });
  } catch (e) {
    const error = errorOf(e);
    const key2 = error.code === 'server' && error.server === 'not_found' && !error.detail ? 'chat.pins.old_host' : chatErrorKey(e);
    if (still()) pinsStore.set({ host, channelId, status: 'error', error: key2 });
  }
}

export const closePins = () => pinsStore.set(null);
