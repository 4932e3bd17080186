// Video in a call, the parts that are pure rules: the stored preferences,
// the quality presets and the publish plan of a screen share, the error
// codes, tile keys and order, what is subscribed, receive layers and view
// floors, the stage's height, and the windows that restore watch and focus.

export const VIDEO_PREFS_KEY = 'vellum.video.prefs';

export type CameraPresetName = '720p30' | '1080p30';
export type ScreenPresetName = '720p30' | '1080p30' | '1080p60' | '1440p60' | 'source';

export interface VideoPrefs {
  cameraDevice: string;
  cameraPreset: CameraPresetName;
  screenPreset: ScreenPresetName;
  shareSound: boolean;
}

export const DEFAULT_VIDEO_PREFS: Readonly<VideoPrefs> = { cameraDevice: '', cameraPreset: '720p30', screenPreset: '1080p60', shareSound: true };

const CAMERA_PRESET_NAMES: readonly CameraPresetName[] = ['720p30', '1080p30'];
export const SCREEN_PRESET_NAMES: readonly ScreenPresetName[] = ['720p30', '1080p30', '1080p60', '1440p60', 'source'];

// Every invalid value falls back to its default; a record that does not
// read at all is the defaults.
export function readVideoPrefs(raw: string | null): VideoPrefs {
  let v: Record<string, unknown> = {};
  try {
    const parsed: unknown = raw === null ? null : JSON.parse(raw);
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) v = parsed as Record<string, unknown>;
  } catch {
    // the defaults
  }
  const d = DEFAULT_VIDEO_PREFS;
  return {
    cameraDevice: typeof v.cameraDevice === 'string' ? v.cameraDevice : d.cameraDevice,
    cameraPreset: CAMERA_PRESET_NAMES.includes(v.cameraPreset as CameraPresetName) ? (v.cameraPreset as CameraPresetName) : d.cameraPreset,
    screenPreset: SCREEN_PRESET_NAMES.includes(v.screenPreset as ScreenPresetName) ? (v.screenPreset as ScreenPresetName) : d.screenPreset,
    shareSound: typeof v.shareSound === 'boolean' ? v.shareSound : d.shareSound,
  };
}

export interface ScreenPreset {
  height: number;
  fps: number;
  box: { width: number; height: number };
}

const even = (x: number) => 2 * Math.round(x / 2);

function screenPreset(height: number, fps: number): ScreenPreset {
  return { height, fps, box: { width: even((height * 32) / 9), height } };
}

export const SCREEN_PRESETS: Readonly<Record<ScreenPresetName, ScreenPreset>> = {
  '720p30': screenPreset(720, 30),
  '1080p30': screenPreset(1080, 30),
  '1080p60': screenPreset(1080, 60),
  '1440p60': screenPreset(1440, 60),
  source: { height: 4320, fps: 60, box: { width: 7680, height: 4320 } },
};

export interface VideoLayer {
  width: number;
  height: number;
  maxBitrate: number;
  maxFramerate: number;
}

export interface CameraPreset {
  capture: { width: number; height: number; frameRate: number };
  top: VideoLayer;
  // the simulcast layers below the top one, lowest first
  layers: readonly VideoLayer[];
  degradation: 'maintain-framerate';
  codec: 'vp8';
}

const CAMERA_LAYERS: readonly VideoLayer[] = [
  { width: 320, height: 180, maxBitrate: 160_000, maxFramerate: 20 },
  { width: 640, height: 360, maxBitrate: 450_000, maxFramerate: 20 },
];

export const CAMERA_PRESETS: Readonly<Record<CameraPresetName, CameraPreset>> = {
  '720p30': { capture: { width: 1280, height: 720, frameRate: 30 }, top: { width: 1280, height: 720, maxBitrate: 1_700_000, maxFramerate: 30 }, layers: CAMERA_LAYERS, degradation: 'maintain-framerate', codec: 'vp8' },
  '1080p30': { capture: { width: 1920, height: 1080, frameRate: 30 }, top: { width: 1920, height: 1080, maxBitrate: 3_000_000, maxFramerate: 30 }, layers: CAMERA_LAYERS, degradation: 'maintain-framerate', codec: 'vp8' },
};

export const HEAVY_SHARE_BPS = 10_000_000;
const MIN_SHARE_BPS = 150_000;
const MAX_SHARE_BPS = 16_000_000;
const START_SHARE_BPS = 2_500_000;

export interface ScreenPlan {
  width: number;
  height: number;
  fps: number;
  maxBitrate: number;
  startBitrate: number;
  degradation: 'maintain-resolution';
  heavy: boolean;
}

// The captured size fitted into the preset's box (even sides, never
// enlarged), and the bit rates that follow from the pixels sent per second.
export function screenPlan(captured: { width: number; height: number; fps?: number | null }, preset: ScreenPresetName): ScreenPlan {
  const p = SCREEN_PRESETS[preset];
  const scale = Math.min(1, p.box.width / captured.width, p.box.height / captured.height);
  // even sides, rounded down so that the fit never grows past the capture
  const width = Math.max(2, 2 * Math.floor((captured.width * scale) / 2));
  const height = Math.max(2, 2 * Math.floor((captured.height * scale) / 2));
  const fps = captured.fps && captured.fps > 0 ? Math.min(captured.fps, p.fps) : p.fps;
  const raw = 4_000_000 * ((width * height * fps) / (1920 * 1080 * 30)) ** 0.75;
  const maxBitrate = Math.min(MAX_SHARE_BPS, Math.max(MIN_SHARE_BPS, Math.round(raw / 1000) * 1000));
  return { width, height, fps, maxBitrate, startBitrate: Math.min(START_SHARE_BPS, maxBitrate), degradation: 'maintain-resolution', heavy: maxBitrate > HEAVY_SHARE_BPS };
}

// "Heavy share ({mbps} Mbit/s)…": one decimal.
export const heavyMbps = (bps: number): string => (bps / 1_000_000).toFixed(1);

export const VIDEO_ERROR_CODES = ['camera_denied', 'camera_missing', 'camera_busy', 'camera_lost', 'screen_cancelled', 'screen_failed', 'not_allowed', 'gesture_needed', 'unsupported', 'publish_failed'] as const;
export type VideoErrorCode = (typeof VIDEO_ERROR_CODES)[number];
export type CaptureKind = 'camera' | 'screen';

const NOT_ALLOWED = /insufficient permission|not allowed to publish|permission denied to publish/i;

export function classifyVideoError(e: unknown, kind: CaptureKind): VideoErrorCode {
  const message = e instanceof Error ? e.message : typeof e === 'string' ? e : '';
  if (NOT_ALLOWED.test(message)) return 'not_allowed';
  const name = e instanceof Error || (e && typeof e === 'object' && 'name' in e) ? String((e as { name: unknown }).name) : '';
  const cam = kind === 'camera';
  switch (name) {
    case 'NotAllowedError':
    case 'SecurityError':
    case 'PermissionDeniedError':
      return cam ? 'camera_denied' : 'screen_cancelled';
    case 'NotFoundError':
    case 'OverconstrainedError':
    case 'DevicesNotFoundError':
      return cam ? 'camera_missing' : 'screen_failed';
    case 'NotReadableError':
    case 'TrackStartError':
    case 'AbortError':
      return cam ? 'camera_busy' : 'screen_failed';
    case 'InvalidStateError':
      return 'gesture_needed';
    case 'DeviceUnsupportedError':
    case 'NotSupportedError':
      return 'unsupported';
    default:
      return 'publish_failed';
  }
}

// The camera's chosen device failed in a way the default one may not.
export const retryWithDefault = (e: unknown): boolean => {
  const name = e && typeof e === 'object' && 'name' in e ? String((e as { name: unknown }).name) : '';
  return name === 'OverconstrainedError' || name === 'NotFoundError';
};

export type TileSource = 'camera' | 'screen_share';

export interface TileInfo {
  identity: string;
  source: TileSource;
  local: boolean;
  muted?: boolean;
}

export const tileKey = (identity: string, source: TileSource): string => `${identity}:${source}`;

// Remote tiles first (screen shares before cameras, then by identity), then
// this user's own; muted publications are not shown.
export function orderTiles<T extends TileInfo>(tiles: readonly T[]): T[] {
  const rank = (t: T) => (t.local ? 2 : 0) + (t.source === 'screen_share' ? 0 : 1);
  return tiles.filter((t) => !t.muted).sort((a, b) => rank(a) - rank(b) || (a.identity < b.identity ? -1 : a.identity > b.identity ? 1 : 0));
}

export type WatchEntry = 'on' | 'off';

// Cameras are always taken, a screen share only while watched; nothing at
// all without the subscribe right.
export function wantSubscribed(source: TileSource, watch: WatchEntry | undefined, autoWatch: boolean, canSubscribe: boolean): boolean {
  if (!canSubscribe) return false;
  if (source === 'camera') return true;
  return watch === 'on' || (watch === undefined && autoWatch);
}

export const WATCH_REQUEST_MS = 60_000;

// A watch request for a user still stands when that user's share shows up.
export const watchRequestStands = (requestedAt: number, now: number): boolean => now >= requestedAt && now - requestedAt <= WATCH_REQUEST_MS;

export const RESTORE_BEFORE_MS = 2_000;
export const RESTORE_AFTER_MS = 15_000;

// A tile that went away and came back across a reconnection gets its watch
// entry and focus back: gone no earlier than 2 s before the reconnection
// started, back no later than 15 s after it completed.
export function restoresAcrossReconnect(goneAt: number, backAt: number, reconnectStartedAt: number, reconnectedAt: number): boolean {
  return goneAt >= reconnectStartedAt - RESTORE_BEFORE_MS && backAt >= goneAt && backAt <= reconnectedAt + RESTORE_AFTER_MS;
}

export type ReceiveQuality = 'auto' | 'high' | 'medium' | 'low';

const LAYER: Readonly<Record<ReceiveQuality, number>> = { auto: 2, high: 2, medium: 1, low: 0 };

// The layer asked when the user picks a quality.
export const layerForChoice = (q: ReceiveQuality): number => LAYER[q];

// The layer asked when subscriptions are applied again, or null for none:
// `auto` asks nothing until some layer was sent, then the top one if the
// last one differs; any other choice is sent again when it differs.
export function layerOnReapply(q: ReceiveQuality, lastSent: number | undefined): number | null {
  if (q === 'auto' && lastSent === undefined) return null;
  const want = LAYER[q];
  return lastSent === want ? null : want;
}

export const MAX_FLOOR = { width: 7680, height: 4320 } as const;

export interface TileView {
  source: TileSource;
  fullscreen: boolean;
  quality: ReceiveQuality;
  thumbnail: boolean;
  focused: boolean;
  // the video as it is displayed, fitted in its box (CSS pixels)
  width: number;
  height: number;
  dpr: number;
  zoom: number;
}

export type Floor = { width: number; height: number } | null;

const capped = (w: number, h: number): Floor => ({ width: Math.min(MAX_FLOOR.width, Math.ceil(w)), height: Math.min(MAX_FLOOR.height, Math.ceil(h)) });

// The size asked of the adaptive stream for a tile, null for none.
export function viewFloor(v: TileView): Floor {
  if (v.fullscreen || v.quality === 'high') return { ...MAX_FLOOR };
  if (v.thumbnail) return null;
  const zoom = Math.max(1, v.zoom);
  if (v.source === 'screen_share') {
    if (v.focused) return { ...MAX_FLOOR };
    return capped((v.width * v.dpr * zoom) / 0.9, (v.height * v.dpr * zoom) / 0.9);
  }
  if (v.zoom > 1) return capped(v.width * v.dpr * zoom, v.height * v.dpr * zoom);
  return null;
}

// What the client is told of a floor: halved on very dense screens.
export function reportedFloor(floor: Floor, dpr: number): Floor {
  if (!floor || dpr <= 2) return floor;
  return { width: Math.round(floor.width / 2), height: Math.round(floor.height / 2) };
}

export const sameFloor = (a: Floor, b: Floor): boolean => a === b || (a !== null && b !== null && a.width === b.width && a.height === b.height);

export const STAGE_BAR_PX = 40;
export const STRIP_MIN_PX = 48;
export const STRIP_MAX_PX = 88;
export const STAGE_MIN_PX = 160;
export const CHAT_EXTRA_PX = 312;
export const CHAT_SPACE_PX = 150;
export const SPLIT_MIN_PCT = 20;
export const SPLIT_MAX_PCT = 80;

export type StageMode = 'bar' | 'full' | 'strip' | 'split';

export interface StageInput {
  hidden: boolean;
  chatHidden: boolean;
  mainHeight: number;
  // the chat's own space as measured, CHAT_SPACE_PX until it is
  chatSpace?: number;
  splitPct: number;
}

export function stageHeight(s: StageInput): { mode: StageMode; height: number } {
  if (s.hidden) return { mode: 'bar', height: STAGE_BAR_PX };
  if (s.chatHidden) return { mode: 'full', height: s.mainHeight };
  const leaves = s.mainHeight - ((s.chatSpace ?? CHAT_SPACE_PX) + CHAT_EXTRA_PX);
  if (s.mainHeight < 600 || leaves < STAGE_MIN_PX) return { mode: 'strip', height: Math.min(STRIP_MAX_PX, Math.max(STRIP_MIN_PX, leaves)) };
  const pct = Math.min(SPLIT_MAX_PCT, Math.max(SPLIT_MIN_PCT, s.splitPct));
  return { mode: 'split', height: Math.round(Math.min(leaves, Math.max(STAGE_MIN_PX, (s.mainHeight * pct) / 100))) };
}

// The splitter by keyboard: 5 % a step, Home and End to the ends; null for
// keys it does not take.
export function splitterKey(pct: number, key: string): number | null {
  const clamp = (x: number) => Math.min(SPLIT_MAX_PCT, Math.max(SPLIT_MIN_PCT, x));
  switch (key) {
    case 'ArrowUp':
      return clamp(pct - 5);
    case 'ArrowDown':
      return clamp(pct + 5);
    case 'Home':
      return SPLIT_MIN_PCT;
    case 'End':
      return SPLIT_MAX_PCT;
    default:
      return null;
  }
}

export type StageLayout = 'fullscreen' | 'strip' | 'focus' | 'grid';

export function stageLayout(fullscreen: string | null, strip: boolean, focused: string | null): StageLayout {
  if (fullscreen !== null) return 'fullscreen';
  if (strip) return 'strip';
  if (focused !== null) return 'focus';
  return 'grid';
}

// What the browser is asked for a screen share: the preset's box and rate,
// never this page's own surface, no switching mid-share, and the computer's
// sound untouched by voice processing when wanted.
export function screenConstraints(preset: ScreenPresetName, shareSound: boolean): DisplayMediaStreamOptions {
  const p = SCREEN_PRESETS[preset];
  const audio = shareSound ? ({ echoCancellation: false, noiseSuppression: false, autoGainControl: false, restrictOwnAudio: true, suppressLocalAudioPlayback: true } as MediaTrackConstraints) : false;
  return {
    video: { width: { max: p.box.width }, height: { max: p.box.height }, frameRate: { ideal: p.fps, max: p.fps } },
    audio,
    selfBrowserSurface: 'exclude',
    surfaceSwitching: 'exclude',
    systemAudio: shareSound ? 'include' : 'exclude',
  } as DisplayMediaStreamOptions;
}

export const GRID_MAX_COLUMNS = 4;

// The grid's columns: one per entry, up to four a row.
export const gridColumns = (entries: number): number => Math.max(1, Math.min(GRID_MAX_COLUMNS, entries));
