// What the microphone chain does, as plain values: the capture options given
// to the browser, the processing spec, the presets' nodes, the limiter, the
// chain's latency, the overload detector and the fallback order.
import type { Prefs } from '../../bridge/prefs';

export type NoiseMode = 'off' | 'standard' | 'rnnoise';
export type Preset = 'none' | 'clear' | 'studio' | 'warm';

export interface ProcessingSpec {
  engine: 'rnnoise' | 'none';
  strength: number;
  preset: Preset;
  gainPct: number;
}

type VoicePrefs = Pick<Prefs, 'noiseMode' | 'noiseStrength' | 'enhancePreset' | 'micGainPct' | 'echoCancel' | 'autoGain'>;

// A stored mode from an older version that no longer exists.
const LEGACY_MODE = 'dfn3';

export function effectiveMode(mode: string): NoiseMode {
  if (mode === LEGACY_MODE) return 'standard';
  return mode === 'off' || mode === 'rnnoise' ? mode : 'standard';
}

export function processingSpec(p: VoicePrefs): ProcessingSpec {
  return { engine: effectiveMode(p.noiseMode) === 'rnnoise' ? 'rnnoise' : 'none', strength: p.noiseStrength, preset: p.enhancePreset, gainPct: p.micGainPct };
}

export const hasProcessing = (s: ProcessingSpec): boolean => s.engine !== 'none' || s.preset !== 'none' || s.gainPct !== 100;

export interface CaptureOptions {
  echoCancellation: boolean;
  noiseSuppression: boolean;
  autoGainControl: boolean;
  deviceId?: string;
  processing?: ProcessingSpec;
}

export function captureOptions(p: VoicePrefs, deviceId: string | null): CaptureOptions {
  const spec = processingSpec(p);
  const out: CaptureOptions = {
    echoCancellation: p.echoCancel,
    noiseSuppression: effectiveMode(p.noiseMode) === 'standard',
    // the engine and the presets set the level themselves
    autoGainControl: p.autoGain && spec.engine === 'none' && spec.preset === 'none',
  };
  if (deviceId) out.deviceId = deviceId;
  if (hasProcessing(spec)) out.processing = spec;
  return out;
}

export interface FilterSpec {
  type: 'highpass' | 'peaking' | 'highshelf' | 'lowshelf';
  frequency: number;
  Q?: number;
  gain?: number;
}

export interface CompressorSpec {
  threshold: number;
  knee: number;
  ratio: number;
  attack: number;
  release: number;
}

export interface PresetSpec {
  filters: readonly FilterSpec[];
  compressor: CompressorSpec | null;
  limiter: boolean;
  makeupDb: number;
}

const BUTTERWORTH_Q = 0.7071;

export const PRESETS: Readonly<Record<Preset, PresetSpec>> = {
  none: { filters: [], compressor: null, limiter: false, makeupDb: 0 },
  clear: {
    filters: [{ type: 'highpass', frequency: 90, Q: BUTTERWORTH_Q }],
    compressor: { threshold: -24, knee: 6, ratio: 2, attack: 0.005, release: 0.15 },
    limiter: false,
    makeupDb: -1.5,
  },
  studio: {
    filters: [
      { type: 'highpass', frequency: 100, Q: BUTTERWORTH_Q },
      { type: 'peaking', frequency: 3500, Q: 1, gain: 2.5 },
      { type: 'highshelf', frequency: 7500, gain: -2 },
    ],
    compressor: { threshold: -26, knee: 10, ratio: 3, attack: 0.004, release: 0.2 },
    limiter: true,
    makeupDb: -1.5,
  },
  warm: {
    filters: [
      { type: 'lowshelf', frequency: 180, gain: 2.5 },
      { type: 'highshelf', frequency: 8000, gain: -2 },
    ],
    compressor: { threshold: -20, knee: 8, ratio: 2, attack: 0.01, release: 0.25 },
    limiter: false,
    makeupDb: -2,
  },
};

export const dbToGain = (db: number): number => 10 ** (db / 20);

// Soft knee above 0.7: loud peaks are rounded off instead of clipped.
const LIMIT_KNEE = 0.7;
const LIMIT_SPAN = 0.3;
export const LIMITER_POINTS = 1025;

export function limit(x: number): number {
  const m = Math.abs(x);
  if (m <= LIMIT_KNEE) return x;
  return Math.sign(x) * (LIMIT_KNEE + LIMIT_SPAN * Math.tanh((m - LIMIT_KNEE) / LIMIT_SPAN));
}

export function limiterCurve(): Float32Array<ArrayBuffer> {
  const curve = new Float32Array(LIMITER_POINTS);
  for (let i = 0; i < LIMITER_POINTS; i++) curve[i] = limit(-1 + (2 * i) / (LIMITER_POINTS - 1));
  return curve;
}

export const CHAIN_RATE = 48_000;
// The worklet's fixed lag: 448 samples of lead-in plus one model frame.
export const ENGINE_LATENCY_SAMPLES = 928;
// About what a compressor's look-ahead adds.
const COMPRESSOR_LATENCY_MS = 6;

export function chainLatencyMs(spec: ProcessingSpec, engineReady: boolean): number {
  let ms = spec.engine !== 'none' && engineReady ? (ENGINE_LATENCY_SAMPLES / CHAIN_RATE) * 1000 : 0;
  if (PRESETS[spec.preset].compressor) ms += COMPRESSOR_LATENCY_MS;
  return ms;
}

export interface EngineStats {
  busyMs: number;
  audioMs: number;
  wallMs: number;
}

// A window is judged once it holds this much audio.
export const OVERLOAD_WINDOW_MS = 2000;
const BUSY_RATIO = 0.5;
const WALL_RATIO = 1.15;
const OVERLOADED_WINDOWS = 2;
// After the user tries a mode again it is given this long before it can fall back.
export const OVERLOAD_PAUSE_MS = 300_000;

export class OverloadDetector {
  private busy = 0;
  private audio = 0;
  private wall = 0;
  private row = 0;
  private pausedUntil = -Infinity;

  // Answers true when the statistics complete the second overloaded window in a row.
  add(s: EngineStats, now: number): boolean {
    this.busy += s.busyMs;
    this.audio += s.audioMs;
    this.wall += s.wallMs;
    if (this.audio < OVERLOAD_WINDOW_MS) return false;
    const overloaded = this.busy / this.audio > BUSY_RATIO || this.wall / this.audio > WALL_RATIO;
    this.busy = this.audio = this.wall = 0;
    this.row = overloaded ? this.row + 1 : 0;
    if (this.row < OVERLOADED_WINDOWS) return false;
    this.row = 0;
    return now >= this.pausedUntil;
  }

  pause(now: number): void {
    this.pausedUntil = now + OVERLOAD_PAUSE_MS;
    this.row = 0;
  }
}

export function fallbackMode(mode: string): NoiseMode | null {
  if (mode === 'rnnoise') return 'standard';
  if (mode === LEGACY_MODE) return 'rnnoise';
  return null;
}
