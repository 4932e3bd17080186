// Message windows: the stretch of a channel's history the pages hold, and the
// rules that merge pages and live events into it. Ids are ULIDs: as text,
// newer is greater.
import type { Message } from './types';

export const PAGE = 50;
// A jump with fewer older messages than this in its page has reached the start.
export const OLDER_ENOUGH = 25;
// A jump with this many newer messages after the target leaves the present.
export const DETACH_NEWER = 25;
export const MAX_ARRIVED = 200;

export interface MessageWindow {
  items: readonly Message[];
  loaded: boolean;
  loading: boolean;
  hasMore: boolean;
  hasNewer?: true;
  arrived: readonly Message[];
  newerArrived: number;
  windowEpoch: number;
  failed?: true;
}

export const EMPTY_WINDOW: MessageWindow = Object.freeze({ items: [], loaded: false, loading: false, hasMore: false, arrived: [], newerArrived: 0, windowEpoch: 0 });

const byId = (a: Message, b: Message) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

// The union by id (later copies win), sorted.
export function merge(items: readonly Message[], more: readonly Message[]): Message[] {
  const map = new Map<string, Message>();
  for (const m of items) map.set(m.id, m);
  for (const m of more) map.set(m.id, m);
  return [...map.values()].sort(byId);
}

const newest = (list: readonly Message[]) => (list.length ? list.reduce((a, b) => (b.id > a.id ? b : a)).id : null);
const oldest = (list: readonly Message[]) => (list.length ? list.reduce((a, b) => (b.id < a.id ? b : a)).id : null);
const newerThan = (list: readonly Message[], id: string | null) => (id === null ? [...list] : list.filter((m) => m.id > id));

function attached(w: MessageWindow): MessageWindow {
  const { hasNewer: _, ...rest } = w;
  return { ...rest, arrived: [], newerArrived: 0 };
}

// 1. The first page.
export function applyFirstPage(w: MessageWindow, page: readonly Message[]): MessageWindow {
  const { failed: _, ...rest } = w;
  return { ...rest, items: merge(w.items, page), loaded: true, loading: false, hasMore: page.length >= PAGE };
}

// 2. An older page; an answer for an earlier epoch only ends the loading.
export function applyOlderPage(w: MessageWindow, page: readonly Message[], epoch: number): MessageWindow {
  if (w.windowEpoch !== epoch) return { ...w, loading: false };
  return { ...w, items: merge(w.items, page), loading: false, hasMore: page.length >= PAGE };
}

// 3. A page around a jump target; null when the target is not in it.
export function applyAroundPage(w: MessageWindow, page: readonly Message[], target: string): MessageWindow | null {
  if (!page.some((m) => m.id === target)) return null;
  const n = page.filter((m) => m.id > target).length;
  const base = { ...w, loaded: true, loading: false, hasMore: page.length - n >= OLDER_ENOUGH, windowEpoch: w.windowEpoch + 1 };
  delete (base as Partial<MessageWindow>).failed;
  if (n >= DETACH_NEWER) return { ...base, items: merge([], page), hasNewer: true, arrived: [], newerArrived: 0 };
  const held = newerThan(w.hasNewer ? w.arrived : w.items, newest(page));
  return attached({ ...base, items: merge(page, held) });
}

// 6. Back to the latest page.
export function applyLatestReset(w: MessageWindow, page: readonly Message[]): MessageWindow {
  const extra = w.hasNewer ? newerThan(w.arrived, newest(page)) : [];
  const { failed: _, ...rest } = w;
  return attached({ ...rest, items: merge(page, extra), loaded: true, loading: false, hasMore: page.length >= PAGE, windowEpoch: w.windowEpoch + 1 });
}

// 4. A newer page of a detached window, asked `after` its newest item.
export function applyNewerPage(w: MessageWindow, page: readonly Message[], after: string): MessageWindow {
  // a host that ignores `after` sends the latest page instead
  if (page.some((m) => m.id <= after)) return applyLatestReset(w, page);
  const items = merge(w.items, page);
  if (page.length >= PAGE) return { ...w, items, loading: false };
  return attached({ ...w, items: merge(items, newerThan(w.arrived, newest(items))), loading: false });
}

// 7. The latest page after a reconnect; `heldBefore` is the ids the window had when the request left.
export function applyReconnectPage(w: MessageWindow, page: readonly Message[], heldBefore: ReadonlySet<string>): MessageWindow {
  if (!w.loaded) return applyFirstPage(w, page);
  if (w.hasNewer) return applyLatestReset(w, page);
  const pageOldest = oldest(page);
  const pageNewest = newest(page);
  let items: Message[];
  let hasMore = w.hasMore;
  if (page.length >= PAGE) {
    const gap = pageOldest !== null && w.items.every((m) => m.id < pageOldest);
    if (gap) {
      items = merge([], page);
      hasMore = true;
    } else {
      items = merge(
        w.items.filter((m) => pageOldest !== null && m.id < pageOldest),
        page,
      );
    }
  } else {
    items = merge([], page);
    hasMore = false;
  }
  const lateArrivals = w.items.filter((m) => !heldBefore.has(m.id) && (pageNewest === null || m.id > pageNewest));
  return { ...w, items: merge(items, lateArrivals), loading: false, hasMore };
}

// Live events.

export function liveCreate(w: MessageWindow | undefined, m: Message): MessageWindow | undefined {
  if (!w) return w;
  if (w.hasNewer) {
    const known = w.arrived.some((x) => x.id === m.id);
    const arrived = merge(w.arrived, [m]).slice(-MAX_ARRIVED);
    return { ...w, arrived, newerArrived: known ? w.newerArrived : w.newerArrived + 1 };
  }
  if (!w.loaded) return w;
  return { ...w, items: merge(w.items, [m]) };
}

function replaceIn(list: readonly Message[], id: string, fn: (m: Message) => Message): readonly Message[] {
  const i = list.findIndex((x) => x.id === id);
  if (i < 0) return list;
  const out = [...list];
  out[i] = fn(list[i]!);
  return out;
}

function mapWindow(w: MessageWindow | undefined, id: string, fn: (m: Message) => Message): MessageWindow | undefined {
  if (!w) return w;
  const items = replaceIn(w.items, id, fn);
  const arrived = replaceIn(w.arrived, id, fn);
  return items === w.items && arrived === w.arrived ? w : { ...w, items, arrived };
}

export function liveUpdate(w: MessageWindow | undefined, m: Message): MessageWindow | undefined {
  return mapWindow(w, m.id, () => m);
}

export function liveDelete(w: MessageWindow | undefined, id: string): MessageWindow | undefined {
  if (!w) return w;
  const items = w.items.filter((m) => m.id !== id);
  const arrived = w.arrived.filter((m) => m.id !== id);
  return items.length === w.items.length && arrived.length === w.arrived.length ? w : { ...w, items, arrived };
}

export function livePin(w: MessageWindow | undefined, m: Message): MessageWindow | undefined {
  return mapWindow(w, m.id, (x) => ({ ...x, pinned_at_ms: m.pinned_at_ms ?? null, pinned_by: m.pinned_by ?? null }));
}

export function liveUnpin(w: MessageWindow | undefined, id: string): MessageWindow | undefined {
  return mapWindow(w, id, (x) => {
    const { pinned_at_ms: _, pinned_by: __, ...rest } = x;
    return rest as Message;
  });
}

// Pinned lists: newest pin first, then newest id.
export function sortPins(list: readonly Message[]): Message[] {
  return [...list].sort((a, b) => (b.pinned_at_ms ?? 0) - (a.pinned_at_ms ?? 0) || (a.id < b.id ? 1 : a.id > b.id ? -1 : 0));
}

export function pinsUpdate(list: readonly Message[] | undefined, m: Message): readonly Message[] | undefined {
  if (!list) return list;
  const out = replaceIn(list, m.id, (old) => ({ ...m, pinned_at_ms: old.pinned_at_ms ?? null, pinned_by: old.pinned_by ?? null }));
  return out;
}

export function pinsAdd(list: readonly Message[] | undefined, m: Message): readonly Message[] | undefined {
  if (!list) return list;
  return sortPins([...list.filter((x) => x.id !== m.id), m]);
}

export function pinsRemove(list: readonly Message[] | undefined, id: string): readonly Message[] | undefined {
  if (!list || !list.some((x) => x.id === id)) return list;
  return list.filter((x) => x.id !== id);
}
