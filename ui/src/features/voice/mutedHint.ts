// "You are muted": a separate meter listens while muted and shows the hint
// after a second of continuous voice, for 3 s, at most every 10 s.
import { prefsStore } from '../../bridge/prefs';
import { chosen } from './devices';
import { levelFromPeak, MicGate, peakOf } from './gate';
import { controller } from './runtime';
import type { VoiceSessionState } from './store';

const TICK_MS = 100;
const VOICE_MS = 1000;
const SHOW_MS = 3000;
const EVERY_MS = 10_000;
const SIZE = 1024;

export const hintWanted = (s: VoiceSessionState, on: boolean): boolean => on && s.phase === 'connected' && !s.capturing && s.selfMute && !s.selfDeaf && !s.micError && !s.serverMuted;

export function installMutedHint(): () => void {
  let meter: { stream: MediaStream; ctx: AudioContext; analyser: AnalyserNode } | null = null;
  let opening = false;
  let timer: ReturnType<typeof setInterval> | null = null;
  let since: number | null = null;
  let lastShown = -Infinity;
  let hide: ReturnType<typeof setTimeout> | null = null;
  const gate = new MicGate();
  const buf = new Float32Array(SIZE);

  const stop = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
    since = null;
    gate.reset();
    if (meter) {
      for (const t of meter.stream.getTracks()) t.stop();
      void meter.ctx.close().catch(() => {});
    }
    meter = null;
  };

  const start = async () => {
    if (meter || opening) return;
    opening = true;
    try {
      const id = chosen('mic');
      const stream = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true, ...(id ? { deviceId: { exact: id } } : {}) } });
      if (!hintWanted(controller.state, prefsStore.get().mutedHint)) {
        for (const t of stream.getTracks()) t.stop();
        return;
      }
      const ctx = new AudioContext();
      const analyser = ctx.createAnalyser();
      analyser.fftSize = SIZE;
      ctx.createMediaStreamSource(stream).connect(analyser);
      meter = { stream, ctx, analyser };
      timer = setInterval(tick, TICK_MS);
    } catch {
      // no hint without a microphone
    } finally {
      opening = false;
    }
  };

  const tick = () => {
    if (!meter) return;
    const now = Date.now();
    meter.analyser.getFloatTimeDomainData(buf);
    const p = prefsStore.get();
    const open = gate.update(p, { now, level: levelFromPeak(peakOf(buf)), closed: false, pttHeld: false, chainLatencyMs: 0 });
    if (!open) {
      since = null;
      return;
    }
    since ??= now;
    if (now - since >= VOICE_MS && now - lastShown >= EVERY_MS) {
      lastShown = now;
      since = null;
      controller.setMutedHint(true);
      if (hide !== null) clearTimeout(hide);
      hide = setTimeout(() => controller.setMutedHint(false), SHOW_MS);
    }
  };

  const follow = () => {
    if (hintWanted(controller.state, prefsStore.get().mutedHint)) void start();
    else {
      stop();
      if (controller.state.mutedHint) controller.setMutedHint(false);
    }
  };
  const offs = [controller.store.subscribe(follow), prefsStore.subscribe(follow)];
  follow();
  return () => {
    for (const o of offs) o();
    if (hide !== null) clearTimeout(hide);
    stop();
  };
}
