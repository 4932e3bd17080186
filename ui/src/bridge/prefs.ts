// The preferences record kept under vellum.prefs.v1: always complete, every
// field checked on read and replaced by its default when absent or invalid.
import { createStore } from '../app/observable';
import { storageGet, storageSet, StorageKeys } from './storage';

type Field =
  | { kind: 'enum'; def: string; values: readonly string[] }
  | { kind: 'bool'; def: boolean }
  | { kind: 'num'; def: number; min: number; max: number; step: number }
  | { kind: 'key'; def: null };

const e = (def: string, ...values: string[]): Field => ({ kind: 'enum', def, values: [def, ...values] });
const b = (def: boolean): Field => ({ kind: 'bool', def });
const n = (def: number, min: number, max: number, step = 1): Field => ({ kind: 'num', def, min, max, step });

export const PREF_FIELDS = {
  theme: e('indigo', 'teal', 'orange', 'green', 'pink'),
  zoomPct: n(100, 80, 200, 10),
  messageWidth: e('full', 'comfortable'),
  readFont: e('default', 'segoe', 'verdana', 'tahoma', 'comic'),
  readSpacing: e('normal', 'relaxed', 'loose'),
  spellcheck: b(true),
  streamerMode: b(false),
  streamerAuto: b(true),
  inputMode: e('vad', 'ptt'),
  vadAuto: b(true),
  vadThreshold: n(30, 0, 100),
  pttKey: { kind: 'key', def: null } as Field,
  pttReleaseMs: n(200, 0, 1000),
  selfMute: b(false),
  selfDeaf: b(false),
  soundsOn: b(true),
  soundsVolume: n(60, 0, 100),
  pingOn: b(true),
  pingVolume: n(60, 0, 100),
  dnd: b(false),
  flashTaskbar: b(true),
  mutedHint: b(true),
  autoWatchStreams: b(false),
  stageSplitPct: n(45, 20, 80),
  videoHideNonVideo: b(false),
  videoHideSelf: b(false),
  videoHideSelfScreen: b(false),
  membersCollapsed: b(false),
  autoInstallUpdates: b(false),
  noiseMode: e('standard', 'off', 'rnnoise'),
  noiseStrength: n(100, 0, 100),
  enhancePreset: e('none', 'clear', 'studio', 'warm'),
  micGainPct: n(100, 50, 200),
  echoCancel: b(true),
  autoGain: b(true),
} as const satisfies Record<string, Field>;

export type Theme = 'indigo' | 'teal' | 'orange' | 'green' | 'pink';

export interface Prefs {
  theme: Theme;
  zoomPct: number;
  messageWidth: 'full' | 'comfortable';
  readFont: 'default' | 'segoe' | 'verdana' | 'tahoma' | 'comic';
  readSpacing: 'normal' | 'relaxed' | 'loose';
  spellcheck: boolean;
  streamerMode: boolean;
  streamerAuto: boolean;
  inputMode: 'vad' | 'ptt';
  vadAuto: boolean;
  vadThreshold: number;
  pttKey: string | null;
  pttReleaseMs: number;
  selfMute: boolean;
  selfDeaf: boolean;
  soundsOn: boolean;
  soundsVolume: number;
  pingOn: boolean;
  pingVolume: number;
  dnd: boolean;
  flashTaskbar: boolean;
  mutedHint: boolean;
  autoWatchStreams: boolean;
  stageSplitPct: number;
  videoHideNonVideo: boolean;
  videoHideSelf: boolean;
  videoHideSelfScreen: boolean;
  membersCollapsed: boolean;
  autoInstallUpdates: boolean;
  noiseMode: 'off' | 'standard' | 'rnnoise';
  noiseStrength: number;
  enhancePreset: 'none' | 'clear' | 'studio' | 'warm';
  micGainPct: number;
  echoCancel: boolean;
  autoGain: boolean;
}

const PTT_KEY = /^[A-Za-z0-9]{1,32}$/;

function normaliseField(f: Field, v: unknown): unknown {
  switch (f.kind) {
    case 'enum':
      return typeof v === 'string' && f.values.includes(v) ? v : f.def;
    case 'bool':
      return typeof v === 'boolean' ? v : f.def;
    case 'num': {
      if (typeof v !== 'number' || !Number.isFinite(v)) return f.def;
      const stepped = Math.round(v / f.step) * f.step;
      return Math.min(f.max, Math.max(f.min, stepped));
    }
    case 'key':
      return typeof v === 'string' && PTT_KEY.test(v) ? v : null;
  }
}

export function normalisePrefs(raw: unknown): Prefs {
  const src = typeof raw === 'object' && raw !== null && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
  const out: Record<string, unknown> = {};
  for (const [name, f] of Object.entries(PREF_FIELDS)) {
    out[name] = normaliseField(f, Object.hasOwn(src, name) ? src[name] : undefined);
  }
  return out as unknown as Prefs;
}

export const DEFAULT_PREFS: Prefs = normalisePrefs({});

export function readPrefs(): Prefs {
  const text = storageGet(StorageKeys.prefs);
  if (text === null) return DEFAULT_PREFS;
  try {
    return normalisePrefs(JSON.parse(text));
  } catch {
    return DEFAULT_PREFS;
  }
}

export const prefsStore = createStore<Prefs>(readPrefs());

export function updatePrefs(patch: Partial<Prefs>): Prefs {
  const next = normalisePrefs({ ...prefsStore.get(), ...patch });
  prefsStore.set(next);
  storageSet(StorageKeys.prefs, JSON.stringify(next));
  return next;
}

// Never stored: set while this user shares a screen.
export const sharingScreenStore = createStore(false);

export function setSharingScreen(on: boolean): void {
  sharingScreenStore.set(on);
}

export function streamerActive(prefs: Prefs = prefsStore.get(), sharing: boolean = sharingScreenStore.get()): boolean {
  return prefs.streamerMode || (prefs.streamerAuto && sharing);
}
