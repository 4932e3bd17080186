// Page events the shell dispatches on the window. One listener per event
// name, installed at its first subscription; each handler runs on a copy of
// the set (so it may unsubscribe) and a throwing handler stops no other.
import type { CoreEvent } from './types';

type Handler = (detail: unknown) => void;

interface Channel {
  handlers: Set<Handler>;
  accept: (detail: unknown) => boolean;
  failure: string;
}

const channels = new Map<string, Channel>();

function channel(name: string, accept: (detail: unknown) => boolean = () => true): Channel {
  let c = channels.get(name);
  if (!c) {
    const created: Channel = { handlers: new Set(), accept, failure: `${name} handler failed` };
    window.addEventListener(name, (ev) => {
      const detail = (ev as CustomEvent).detail;
      if (!created.accept(detail)) return;
      for (const h of [...created.handlers]) {
        try {
          h(detail);
        } catch (e) {
          console.error(created.failure, e);
        }
      }
    });
    channels.set(name, created);
    c = created;
  }
  return c;
}

function subscribe(c: Channel, h: Handler): () => void {
  c.handlers.add(h);
  return () => {
    c.handlers.delete(h);
  };
}

export function isCoreEvent(detail: unknown): detail is CoreEvent {
  return typeof detail === 'object' && detail !== null && typeof (detail as { type?: unknown }).type === 'string';
}

export const PageEvents = {
  core: 'core-event',
  lagged: 'core-event-lagged',
  deepLink: 'shell-deep-link',
  closeRequested: 'shell-close-requested',
  window: 'shell-window',
} as const;

export function onCoreEvent(h: (ev: CoreEvent) => void): () => void {
  return subscribe(channel(PageEvents.core, isCoreEvent), h as Handler);
}

export function onCoreEventLagged(h: () => void): () => void {
  return subscribe(channel(PageEvents.lagged), () => h());
}

export function onDeepLink(h: () => void): () => void {
  return subscribe(channel(PageEvents.deepLink), () => h());
}

export function onCloseRequested(h: () => void): () => void {
  return subscribe(channel(PageEvents.closeRequested), () => h());
}

export interface ShellWindowChange {
  maximized?: boolean;
  focused?: boolean;
}

export function onShellWindow(h: (change: ShellWindowChange) => void): () => void {
  return subscribe(channel(PageEvents.window), (detail) => {
    const d = typeof detail === 'object' && detail !== null ? (detail as Record<string, unknown>) : {};
    const change: ShellWindowChange = {};
    if (typeof d.maximized === 'boolean') change.maximized = d.maximized;
    if (typeof d.focused === 'boolean') change.focused = d.focused;
    h(change);
  });
}
