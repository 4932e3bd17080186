// The page's one tracker, its view as an observable store, and its
// subscription to the core (reference-counted like the guild store's).
import { createStore, useStore } from '../../app/observable';
import { appStore } from '../../app/store';
import { coreCall } from '../../bridge/core';
import { onCoreEvent, onCoreEventLagged } from '../../bridge/events';
import type { CoreEvent } from '../../bridge/types';
import { accountDoc } from '../guilds/accountStore';
import { guildStore, type GuildEntry } from '../guilds/store';
import { channelKey, guildKey, isGuildFull, isObject } from '../guilds/types';
import { notifyMention } from './notify';
import { EMPTY_VIEW, UnreadTracker, type ChannelView, type UnreadView } from './tracker';

export const tracker = new UnreadTracker({
  list: (req) => coreCall({ op: 'message.list', ...req }),
  notify: (e) => notifyMention(e),
  fallbackMe: (host, guildId) => {
    const s = guildStore.get();
    return s.guilds[guildKey(host, guildId)]?.myUserId || s.hosts[host]?.userId || null;
  },
});

export const unreadView = createStore<UnreadView>(EMPTY_VIEW);
tracker.subscribe(() => unreadView.set(tracker.getView()));

const NONE: ChannelView = Object.freeze({ unread: false, mentions: 0 });

export const useChannelUnread = (host: string, channelId: string) => useStore(unreadView, (v) => v.channels.get(channelKey(host, channelId)) ?? NONE);
export const useGuildUnread = (host: string, guildId: string) => useStore(unreadView, (v) => v.guilds[guildKey(host, guildId)] ?? NONE);
// The text channels of a category other than the selected one, taken together.
export function useCategoryUnread(entry: GuildEntry, categoryId: string, selectedId: string | null): ChannelView {
  const keys = entry.full.channels.filter((c) => c.kind === 'text' && c.parent_id === categoryId && c.id !== selectedId).map((c) => channelKey(entry.host, c.id));
  const mentions = useStore(unreadView, (v) => keys.reduce((n, k) => n + (v.channels.get(k)?.mentions ?? 0), 0));
  const unread = useStore(unreadView, (v) => keys.some((k) => v.channels.get(k)?.unread));
  return { unread, mentions };
}

export const useMentionTotal = () => useStore(unreadView, (v) => v.total);

// "99+" above 99.
export const countText = (n: number) => (n > 99 ? '99+' : String(n));

let refs = 0;
let stop: (() => void) | null = null;
let account: string | null = null;
let generation = 0;

type SessionLike = { origin?: unknown; account_id?: unknown; handle?: unknown } | null | undefined;
const accountKeyOf = (state: unknown, session: SessionLike) =>
  state === 'logged_in' && session ? `${String(session.origin ?? '')}|${String(session.account_id ?? session.handle ?? '')}` : null;
const accountOf = () => {
  const s = appStore.get();
  return accountKeyOf(s.profile.state, s.session);
};

async function loadList(gen: number): Promise<void> {
  try {
    const items = await coreCall({ op: 'guild.list' });
    if (gen === generation) tracker.guildList(items);
  } catch {
    // ignored: the events fill the tracker
  }
}

function onEvent(ev: CoreEvent): void {
  switch (ev.type) {
    case 'session.changed': {
      // read from the event itself: the application store may take it in after this listener
      const next = accountKeyOf(isObject(ev.status) ? ev.status.state : undefined, isObject(ev.session) ? ev.session : null);
      if (next !== account) {
        account = next;
        tracker.reset();
        if (next !== null) void loadList(generation);
      }
      return;
    }
    case 'guild.ready':
      if (typeof ev.host === 'string' && typeof ev.user_id === 'string' && Array.isArray(ev.guilds)) tracker.guildReady(ev.host, ev.user_id, ev.guilds.filter(isGuildFull));
      return;
    case 'guild.event':
      if (typeof ev.host === 'string' && isObject(ev.event) && typeof ev.event.t === 'string') tracker.event(ev.host, ev.event.t, ev.event.d);
      return;
    default:
      return;
  }
}

function start(): () => void {
  const gen = ++generation;
  account = accountOf();
  tracker.reset();
  const offs = [onCoreEvent(onEvent), onCoreEventLagged(() => void loadList(gen)), accountDoc.subscribe(() => tracker.refresh())];
  void loadList(gen);
  return () => {
    generation++;
    for (const off of offs) off();
    tracker.reset();
  };
}

export function startMentions(): () => void {
  if (refs++ === 0) stop = start();
  let stopped = false;
  return () => {
    if (stopped) return;
    stopped = true;
    if (--refs === 0) {
      stop?.();
      stop = null;
    }
  };
}
