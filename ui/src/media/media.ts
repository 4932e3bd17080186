// Stored images: the core fetches them into its cache, the shell serves them
// at the media origin; no image bytes cross the IPC channel.
import { useSyncExternalStore } from 'react';
import { coreCall } from '../bridge/core';
import { onCoreEvent } from '../bridge/events';

export type MediaKind = 'avatar' | 'attachment';

export const MEDIA_ORIGIN = 'https://vmedia.brindle.invalid';

const SHA256 = /^[0-9a-f]{64}$/;

export function validMediaKey(kind: unknown, sha: unknown): kind is MediaKind {
  return (kind === 'avatar' || kind === 'attachment') && typeof sha === 'string' && SHA256.test(sha);
}

export function mediaUrl(kind: MediaKind, sha: string): string {
  return `${MEDIA_ORIGIN}/${kind}/${sha}`;
}

const keyOf = (kind: MediaKind, sha: string) => `${kind}/${sha}`;

export class MediaCache {
  private readonly ready = new Set<string>();
  private readonly inFlight = new Map<string, Promise<void>>();
  private readonly listeners = new Set<() => void>();
  private version = 0;

  constructor(private readonly fetch: (kind: MediaKind, host: string, sha: string) => Promise<unknown>) {}

  isReady(kind: MediaKind, sha: string): boolean {
    return this.ready.has(keyOf(kind, sha));
  }

  markReady(kind: MediaKind, sha: string): void {
    const k = keyOf(kind, sha);
    if (this.ready.has(k)) return;
    this.ready.add(k);
    this.version += 1;
    for (const l of [...this.listeners]) l();
  }

  // One request in flight per key; a failure is silent and the next ask retries.
  request(kind: MediaKind, host: string, sha: string): Promise<void> {
    if (!validMediaKey(kind, sha)) return Promise.resolve();
    const k = keyOf(kind, sha);
    if (this.ready.has(k)) return Promise.resolve();
    const pending = this.inFlight.get(k);
    if (pending) return pending;
    const p = this.fetch(kind, host, sha)
      .then(
        () => this.markReady(kind, sha),
        () => undefined,
      )
      .finally(() => this.inFlight.delete(k));
    this.inFlight.set(k, p);
    return p;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  snapshot = (): number => this.version;
}

export const mediaCache = new MediaCache((kind, host, sha) => coreCall({ op: 'media.fetch', source: { kind, host, sha256: sha } }));

let listening = false;

export function listenMediaReady(cache: MediaCache = mediaCache): void {
  if (listening && cache === mediaCache) return;
  if (cache === mediaCache) listening = true;
  onCoreEvent((ev) => {
    if (ev.type === 'media.ready' && validMediaKey(ev.kind, ev.sha256)) cache.markReady(ev.kind, ev.sha256 as string);
  });
}

// The image address once the image is ready, else null (asking for it).
export function useMediaUrl(kind: MediaKind, host: string | null | undefined, sha: string | null | undefined, cache: MediaCache = mediaCache): string | null {
  useSyncExternalStore(cache.subscribe, cache.snapshot, cache.snapshot);
  if (!host || !validMediaKey(kind, sha)) return null;
  if (cache.isReady(kind, sha as string)) return mediaUrl(kind, sha as string);
  void cache.request(kind, host, sha as string);
  return null;
}
