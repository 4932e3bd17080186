// The noise engine's state for the call and the settings meter, and the
// fallback when it fails or the computer cannot keep up.
import { createStore } from '../../app/observable';
import { prefsStore, updatePrefs } from '../../bridge/prefs';
import { translate } from '../../i18n/i18n';
import { showToast } from '../../ui/toasts';
import type { EngineFailure, EngineState } from './chain';
import { fallbackMode, OverloadDetector, type EngineStats, type NoiseMode } from './processing';

export type NoiseRole = 'call' | 'panel';
export type FallbackReason = EngineFailure | 'overload';

export interface FallbackNotice {
  reason: FallbackReason;
  from: string;
  to: NoiseMode;
  at: number;
}

export interface NoiseState {
  roles: Partial<Record<NoiseRole, { engine: 'rnnoise'; state: EngineState }>>;
  notice: FallbackNotice | null;
  history: readonly FallbackNotice[];
}

const HISTORY = 20;
export const FALLBACK_TOAST_MS = 10_000;

export const noiseStore = createStore<NoiseState>({ roles: {}, notice: null, history: [] });

const overload = new OverloadDetector();

export const modeName = (m: string): string => translate(`voice.noise.mode.${m === 'rnnoise' || m === 'off' ? m : 'standard'}`);

export function engineState(role: NoiseRole, state: EngineState | null): void {
  noiseStore.set((s) => {
    const roles = { ...s.roles };
    if (state === null) delete roles[role];
    else roles[role] = { engine: 'rnnoise', state };
    return { ...s, roles };
  });
}

export function fallBack(reason: FallbackReason, now = Date.now()): FallbackNotice | null {
  const from = prefsStore.get().noiseMode;
  const to = fallbackMode(from);
  if (!to) return null;
  updatePrefs({ noiseMode: to });
  const notice: FallbackNotice = { reason, from, to, at: now };
  noiseStore.set((s) => ({ ...s, notice, history: [...s.history, notice].slice(-HISTORY) }));
  const params = { from: modeName(from), mode: modeName(to) };
  const key = reason === 'overload' ? 'voice.noise.toast.overload' : reason === 'suspended' || reason === 'heartbeat' ? 'voice.noise.toast.stopped' : 'voice.noise.toast.failed';
  showToast(key, { params, tone: 'warn', timeoutMs: FALLBACK_TOAST_MS });
  return notice;
}

// An engine failure: the call always falls back, the settings meter only
// when the engine could not start at all.
export function engineFailed(role: NoiseRole, reason: EngineFailure): void {
  engineState(role, 'failed');
  if (role === 'panel' && (reason === 'suspended' || reason === 'heartbeat')) return;
  fallBack(reason);
}

export function callStats(stats: EngineStats, now = Date.now()): void {
  if (overload.add(stats, now)) fallBack('overload', now);
}

// "Try again": the mode from before the fallback, and five minutes' grace.
export function retryMode(now = Date.now()): void {
  const n = noiseStore.get().notice;
  if (!n) return;
  overload.pause(now);
  updatePrefs({ noiseMode: n.from === 'dfn3' ? 'rnnoise' : (n.from as NoiseMode) });
  noiseStore.set((s) => ({ ...s, notice: null }));
}

export function dismissNotice(): void {
  noiseStore.set((s) => ({ ...s, notice: null }));
}
