// Page requests of the message windows, with their guards: one request in
// flight per channel, the window's epoch and the channel's jump counter.
import { coreCall } from '../../bridge/core';
import { guildStore, type GuildState } from '../guilds/store';
import { channelKey } from '../guilds/types';
import { isMessage, type Message } from './types';
import { applyAroundPage, applyFirstPage, applyLatestReset, applyNewerPage, applyOlderPage, applyReconnectPage, EMPTY_WINDOW, PAGE, type MessageWindow } from './windows';

export interface ChannelRef {
  host: string;
  guildId: string;
  channelId: string;
}

const inFlight = new Set<string>();
const jumps = new Map<string, number>();
const presentRequests = new Map<string, Promise<void>>();

const keyOf = (c: ChannelRef) => channelKey(c.host, c.channelId);
const jumpOf = (key: string) => jumps.get(key) ?? 0;
const raiseJump = (key: string) => {
  const n = jumpOf(key) + 1;
  jumps.set(key, n);
  return n;
};

function setWindow(key: string, fn: (w: MessageWindow) => MessageWindow | undefined): void {
  guildStore.set((s: GuildState) => {
    const w = s.messages[key] ?? EMPTY_WINDOW;
    const next = fn(w);
    if (next === w || next === undefined) return s;
    return { ...s, messages: { ...s.messages, [key]: next } };
  });
}

const windowOf = (key: string) => guildStore.get().messages[key];

async function list(c: ChannelRef, extra: Record<string, unknown>): Promise<Message[]> {
  const page = await coreCall<unknown>({ op: 'message.list', guild: { host: c.host, guild_id: c.guildId }, channel_id: c.channelId, before: null, limit: PAGE, ...extra });
  return Array.isArray(page) ? page.filter(isMessage) : [];
}

async function guarded(key: string, run: () => Promise<void>): Promise<void> {
  if (inFlight.has(key)) return;
  inFlight.add(key);
  try {
    await run();
  } finally {
    inFlight.delete(key);
  }
}

export function loadFirst(c: ChannelRef): Promise<void> {
  const key = keyOf(c);
  const w = windowOf(key);
  if (w?.loaded) return Promise.resolve();
  return guarded(key, async () => {
    setWindow(key, (x) => ({ ...x, loading: true }));
    try {
      const page = await list(c, {});
      setWindow(key, (x) => applyFirstPage(x, page));
    } catch {
      setWindow(key, (x) => ({ ...x, loading: false, failed: true }));
    }
  });
}

export type OlderResult = 'ok' | 'failed' | 'skipped';

export async function loadOlder(c: ChannelRef): Promise<OlderResult> {
  const key = keyOf(c);
  const w = windowOf(key);
  if (!w?.loaded || !w.hasMore || w.items.length === 0 || inFlight.has(key)) return 'skipped';
  let result: OlderResult = 'ok';
  await guarded(key, async () => {
    const epoch = w.windowEpoch;
    setWindow(key, (x) => ({ ...x, loading: true }));
    try {
      const page = await list(c, { before: w.items[0]!.id });
      setWindow(key, (x) => applyOlderPage(x, page, epoch));
    } catch {
      result = 'failed';
      setWindow(key, (x) => ({ ...x, loading: false }));
    }
  });
  return result;
}

export async function loadNewer(c: ChannelRef): Promise<void> {
  const key = keyOf(c);
  const w = windowOf(key);
  if (!w?.hasNewer || w.items.length === 0) return;
  const after = w.items.at(-1)!.id;
  const epoch = w.windowEpoch;
  const jump = jumpOf(key);
  await guarded(key, async () => {
    try {
      const page = await list(c, { after });
      setWindow(key, (x) => (x.hasNewer && x.windowEpoch === epoch && jumpOf(key) === jump ? applyNewerPage(x, page, after) : x));
    } catch {
      // the next scroll to the end asks again
    }
  });
}

export type JumpResult = 'shown' | 'missing' | 'superseded';

// A window around `messageId`; a newer jump or return to the present wins.
export async function loadAround(c: ChannelRef, messageId: string): Promise<JumpResult> {
  const key = keyOf(c);
  const seq = raiseJump(key);
  const page = await list(c, { around: messageId });
  if (jumpOf(key) !== seq) return 'superseded';
  let found = false;
  setWindow(key, (x) => {
    const next = applyAroundPage(x, page, messageId);
    found = next !== null;
    return next ?? x;
  });
  return found ? 'shown' : 'missing';
}

// One shared request per channel while the jump counter stays.
export function backToPresent(c: ChannelRef): Promise<void> {
  const key = keyOf(c);
  const w = windowOf(key);
  if (!w?.hasNewer) return Promise.resolve();
  const existing = presentRequests.get(key);
  if (existing) return existing;
  const seq = raiseJump(key);
  const p = list(c, {})
    .then((page) => {
      if (jumpOf(key) === seq) setWindow(key, (x) => applyLatestReset(x, page));
    })
    .catch(() => {})
    .finally(() => presentRequests.delete(key));
  presentRequests.set(key, p);
  return p;
}

// After a host is ready again: its windows but the selected one go, and that one gets the latest page.
export function refreshHost(host: string, selected: ChannelRef | null): Promise<void> {
  const selKey = selected && selected.host === host ? keyOf(selected) : null;
  guildStore.set((s) => {
    const prefix = `${host}|`;
    const drop = Object.keys(s.messages).filter((k) => k.startsWith(prefix) && k !== selKey);
    if (drop.length === 0) return s;
    const messages = { ...s.messages };
    for (const k of drop) delete messages[k];
    return { ...s, messages };
  });
  if (!selKey || !selected) return Promise.resolve();
  const w = windowOf(selKey);
  if (!w?.loaded) return w?.failed ? loadFirst(selected) : Promise.resolve();
  const heldBefore = new Set(w.items.map((m) => m.id));
  return list(selected, {})
    .then((page) => setWindow(selKey, (x) => applyReconnectPage(x, page, heldBefore)))
    .catch(() => {});
}

// Leaving a detached window drops it, so the channel opens at the present next time.
export function dropDetached(key: string): void {
  if (!windowOf(key)?.hasNewer) return;
  guildStore.set((s) => {
    const messages = { ...s.messages };
    delete messages[key];
    return { ...s, messages };
  });
}
