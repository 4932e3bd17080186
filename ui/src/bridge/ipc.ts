// The one road to the shell: the invoke entry its bridge script injects.
// Every wrapper answers the fallback of its command outside the shell or when
// the call fails; only core calls reject (see core.ts).
import type { AppInfo, Language } from './types';
import { streamerActive } from './prefs';

export type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

// The global the shell's bridge script defines: a frozen object with `invoke`.
export const IPC_GLOBAL = '__brindle';

export function shellInvoke(): Invoke | null {
  const entry = (globalThis as Record<string, unknown>)[IPC_GLOBAL] as { invoke?: unknown } | undefined;
  if (!entry || typeof entry.invoke !== 'function') return null;
  const fn = entry.invoke as Invoke;
  return (cmd, args) => fn.call(entry, cmd, args);
}

export function insideShell(): boolean {
  return shellInvoke() !== null;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

// Calls a command, answering `fallback` outside the shell and on any failure.
async function call<T>(cmd: string, args: Record<string, unknown>, read: (v: unknown) => T, outside: T, failed: T = outside): Promise<T> {
  const invoke = shellInvoke();
  if (!invoke) return outside;
  try {
    return read(await invoke(cmd, args));
  } catch {
    return failed;
  }
}

export function appInfo(): Promise<AppInfo | null> {
  return call('app_info', {}, (v) => (isObject(v) ? (v as unknown as AppInfo) : null), null);
}

export type InstanceCheck =
  | { ok: true; answer: Record<string, unknown> }
  | { ok: false; key: 'error.outside-app' | 'error.ipc' };

export function checkInstance(): Promise<InstanceCheck> {
  return call<InstanceCheck>(
    'check_instance',
    {},
    (v) => (isObject(v) ? { ok: true, answer: v } : { ok: false, key: 'error.ipc' }),
    { ok: false, key: 'error.outside-app' },
    { ok: false, key: 'error.ipc' },
  );
}

// Only an absolute http(s) address with a host and no user information is
// handed to the shell; the shell checks it again.
export function externalUrlAllowed(text: string): boolean {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return false;
  }
  return (url.protocol === 'http:' || url.protocol === 'https:') && url.hostname !== '' && url.username === '' && url.password === '';
}

export type ExternalOutcome = 'opened' | 'declined' | 'suppressed' | 'failed';

export function openExternal(url: string, lang: Language): Promise<ExternalOutcome> {
  if (!externalUrlAllowed(url)) return Promise.resolve('declined');
  return call<ExternalOutcome>(
    'open_external',
    { url, lang },
    (v) => {
      const o = isObject(v) ? v.outcome : undefined;
      return o === 'opened' || o === 'declined' || o === 'suppressed' ? o : 'failed';
    },
    'declined',
    'failed',
  );
}

export type ImportOutcome =
  | { outcome: 'restarting'; files?: number; bytes?: number }
  | { outcome: 'cancelled' }
  | { outcome: 'failed'; code: string };

export function importOldFolder(lang: Language): Promise<ImportOutcome> {
  return call<ImportOutcome>(
    'import_old_folder',
    { lang },
    (v) => {
      if (!isObject(v)) return { outcome: 'failed', code: 'internal' };
      if (v.outcome === 'cancelled') return { outcome: 'cancelled' };
      if (v.outcome === 'restarting') {
        return { outcome: 'restarting', ...(typeof v.files === 'number' ? { files: v.files } : {}), ...(typeof v.bytes === 'number' ? { bytes: v.bytes } : {}) };
      }
      if (v.outcome === 'failed' && typeof v.code === 'string') return { outcome: 'failed', code: v.code };
      return { outcome: 'failed', code: 'internal' };
    },
    { outcome: 'failed', code: 'unavailable' },
    { outcome: 'failed', code: 'internal' },
  );
}

export const ZOOM_MIN = 80;
export const ZOOM_MAX = 200;
export const ZOOM_STEP = 10;

export function clampZoom(pct: number): number {
  if (!Number.isFinite(pct)) return 100;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.round(pct / ZOOM_STEP) * ZOOM_STEP));
}

export function setZoom(pct: number): Promise<void> {
  return call('set_zoom', { pct: clampZoom(pct) }, () => undefined, undefined);
}

export function setCallActive(active: boolean): Promise<void> {
  return call('set_call_active', { active }, () => undefined, undefined);
}

export function flashWindow(): Promise<boolean> {
  // flashing would show activity on a shared screen
  if (streamerActive()) return Promise.resolve(false);
  return call('flash_window', {}, (v) => v === true, false);
}

export type SettingsOutcome = 'opened' | 'declined' | 'suppressed' | 'failed';

function openPrivacy(cmd: 'open_camera_settings' | 'open_mic_settings', lang: Language): Promise<string> {
  return call<string>(cmd, { lang }, (v) => (isObject(v) && typeof v.outcome === 'string' ? v.outcome : 'declined'), 'declined');
}

export const openCameraSettings = (lang: Language) => openPrivacy('open_camera_settings', lang);
export const openMicSettings = (lang: Language) => openPrivacy('open_mic_settings', lang);

export type WindowAction =
  | 'minimize'
  | 'toggle_maximize'
  | 'restore'
  | 'close'
  | 'close_confirmed'
  | 'close_ack'
  | 'start_drag'
  | 'system_menu'
  | 'system_menu_key'
  | 'state';

export interface WindowState {
  maximized: boolean;
  focused: boolean;
  // the desktop draws the window's caption: the pages' bar leaves out its buttons and drag region
  systemCaption: boolean;
}

export function windowControl(action: WindowAction): Promise<WindowState | null> {
  return call<WindowState | null>(
    'window_control',
    { action },
    (v) => (isObject(v) ? { maximized: v.maximized === true, focused: v.focused === true, systemCaption: v.system_caption === true } : null),
    null,
  );
}

export async function clipboardReadText(): Promise<string | null> {
  const invoke = shellInvoke();
  if (invoke) {
    const v = await invoke('clipboard_read_text', {});
    return typeof v === 'string' ? v : null;
  }
  const clip = globalThis.navigator?.clipboard;
  if (!clip || typeof clip.readText !== 'function') throw new Error('clipboard read unavailable');
  try {
    return await clip.readText();
  } catch {
    throw new Error('clipboard read unavailable');
  }
}

const readSites = (v: unknown): string[] | null => (Array.isArray(v) && v.every((s) => typeof s === 'string') ? (v as string[]) : null);

export const trustedSitesList = () => call('trusted_sites_list', {}, readSites, null);
export const trustedSitesRemove = (host: string) => call('trusted_sites_remove', { host }, readSites, null);
export const trustedSitesClear = () => call('trusted_sites_clear', {}, readSites, null);

export function deepLinkTake(): Promise<string | null> {
  return call('deep_link_take', {}, (v) => (typeof v === 'string' && v.trim() !== '' ? v : null), null);
}

export type CaptureKind = 'camera' | 'screen';

// Answers whether the shell armed the capture; outside it nothing can be armed.
export function videoArmCapture(kind: CaptureKind): Promise<boolean> {
  return call('video_arm_capture', { kind }, () => true, false);
}
