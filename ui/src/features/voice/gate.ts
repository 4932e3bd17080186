// The microphone gate: push-to-talk or voice activity, on a level 0 to 100.
import type { Prefs } from '../../bridge/prefs';

const FLOOR_DB = -60;

// The peak of a block of samples as 0 (−60 dBFS and below) to 100 (0 dBFS).
export function levelFromPeak(peak: number): number {
  if (!(peak > 0)) return 0;
  const db = 20 * Math.log10(peak);
  return Math.max(0, Math.min(100, ((db - FLOOR_DB) / -FLOOR_DB) * 100));
}

export function peakOf(samples: ArrayLike<number>): number {
  let p = 0;
  for (let i = 0; i < samples.length; i++) {
    const v = Math.abs(samples[i]!);
    if (v > p) p = v;
  }
  return p;
}

export const GATE_HOLD_MS = 300;
// The automatic threshold sits this far above the quietest recent level.
const AUTO_WINDOW_MS = 2000;
const AUTO_MARGIN = 15;
const AUTO_MIN = 22;
const AUTO_MAX = 70;

type GatePrefs = Pick<Prefs, 'inputMode' | 'vadAuto' | 'vadThreshold' | 'pttReleaseMs'>;

export interface GateInput {
  now: number;
  closed: boolean;
  level: number | null;
  pttHeld: boolean;
  chainLatencyMs: number;
}

export class MicGate {
  private history: { at: number; level: number }[] = [];
  private lastLoud = -Infinity;
  private releasedAt = -Infinity;
  private held = false;
  private open = false;

  reset(): void {
    this.history = [];
    this.lastLoud = -Infinity;
    this.releasedAt = -Infinity;
    this.held = false;
    this.open = false;
  }

  threshold(p: GatePrefs, now: number): number {
    if (!p.vadAuto) return p.vadThreshold;
    const recent = this.history.filter((h) => now - h.at <= AUTO_WINDOW_MS);
    if (recent.length === 0) return AUTO_MIN;
    const low = Math.min(...recent.map((h) => h.level));
    return Math.max(AUTO_MIN, Math.min(AUTO_MAX, low + AUTO_MARGIN));
  }

  update(p: GatePrefs, x: GateInput): boolean {
    if (x.level !== null) {
      this.history.push({ at: x.now, level: x.level });
      while (this.history.length > 0 && x.now - this.history[0]!.at > AUTO_WINDOW_MS) this.history.shift();
    }
    if (this.held && !x.pttHeld) this.releasedAt = x.now;
    this.held = x.pttHeld;
    if (x.closed) return (this.open = false);
    if (p.inputMode === 'ptt') {
      this.open = x.pttHeld || x.now - this.releasedAt <= p.pttReleaseMs + x.chainLatencyMs;
      return this.open;
    }
    if (x.level === null) return (this.open = true);
    if (x.level >= this.threshold(p, x.now)) this.lastLoud = x.now;
    this.open = x.now - this.lastLoud <= GATE_HOLD_MS;
    return this.open;
  }

  get isOpen(): boolean {
    return this.open;
  }
}
