// The host limits cache: each host's message length and upload size, asked
// on first use and again when old.
import { useEffect, useSyncExternalStore } from 'react';
import { coreCall } from '../../bridge/core';
import { createStore } from '../../app/observable';

export interface HostLimits {
  messageChars: number;
  maxUploadMb: number;
  known: boolean;
}

export const DEFAULT_LIMITS: HostLimits = Object.freeze({ messageChars: 4000, maxUploadMb: 100, known: false });
// limits rarely change; a failed ask is tried again sooner
export const LIMITS_FRESH_MS = 300_000;
export const LIMITS_RETRY_MS = 60_000;
// a mounted user asks again just after the retry delay has passed
const LIMITS_REASK_MS = 60_050;

interface Entry {
  limits: HostLimits;
  at: number;
  failed: boolean;
  inFlight: boolean;
}

const cache = createStore<Readonly<Record<string, Entry>>>({});

const positive = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : fallback);

export function readLimits(answer: unknown): HostLimits {
  const a = (typeof answer === 'object' && answer !== null ? answer : {}) as Record<string, unknown>;
  return { messageChars: positive(a.message_chars, DEFAULT_LIMITS.messageChars), maxUploadMb: positive(a.max_upload_mb, DEFAULT_LIMITS.maxUploadMb), known: true };
}

const put = (host: string, e: Entry) => cache.set((c) => ({ ...c, [host]: e }));

// Asks when the host was never asked, its answer is old, or a failure is a minute old.
export function ensureLimits(host: string, now: number = Date.now()): void {
  const e = cache.get()[host];
  if (e?.inFlight) return;
  if (e && now - e.at < (e.failed ? LIMITS_RETRY_MS : LIMITS_FRESH_MS)) return;
  const limits = e?.limits ?? DEFAULT_LIMITS;
  put(host, { limits, at: e?.at ?? 0, failed: e?.failed ?? false, inFlight: true });
  coreCall({ op: 'host.limits', host }).then(
    (answer) => put(host, { limits: readLimits(answer), at: Date.now(), failed: false, inFlight: false }),
    () => put(host, { limits, at: Date.now(), failed: true, inFlight: false }),
  );
}

export const limitsOf = (host: string): HostLimits => cache.get()[host]?.limits ?? DEFAULT_LIMITS;

export function useHostLimits(host: string): HostLimits {
  const entry = useSyncExternalStore(cache.subscribe, () => cache.get()[host], () => cache.get()[host]);
  useEffect(() => ensureLimits(host), [host]);
  const failed = entry?.failed === true && !entry.inFlight;
  useEffect(() => {
    if (!failed) return;
    const id = setTimeout(() => ensureLimits(host), LIMITS_REASK_MS);
    return () => clearTimeout(id);
  }, [host, failed, entry?.at]);
  return entry?.limits ?? DEFAULT_LIMITS;
}

export function resetLimitsCache(): void {
  cache.set({});
}
