// The diagnostics text a user hands to the host of their instance: ten
// fixed lines that never carry a handle, a name, a message, a link or a folder.
import { LAST_ERROR_KEY } from '../../bridge/core';

export const VERSION_TEXT = /^[0-9][0-9A-Za-z.+-]{0,39}$/;
const PLATFORM_VERSION = /^\d+(\.\d+){0,3}$/;
export const PROFILE_STATES = ['fresh', 'bound_logged_out', 'logged_in', 'damaged', 'older_copy', 'replaced'];
const VOICE_PATHS = ['udp', 'tcp', 'relay'];
// Longer than an hour is no measure worth showing.
export const MAX_MS = 3_600_000;

export interface DiagnosticsInput {
  appInfo: { version?: unknown; test_hooks?: unknown; webview2_version?: unknown } | null;
  // the browser's own report of the system
  platform: { name: string; version: string } | null;
  uiLanguage: string;
  profileState: string;
  voicePath?: string;
  pingMs?: number;
  instanceMs?: number;
  lastError: string | null;
  now: Date;
}

function windowsLine(p: DiagnosticsInput['platform']): string {
  if (!p || p.name !== 'Windows' || !PLATFORM_VERSION.test(p.version)) return 'unknown';
  const major = Number(p.version.split('.')[0]);
  const name = major >= 13 ? '11' : major >= 1 ? '10' : 'older than 10';
  return `${name} (platform ${p.version})`;
}

const ms = (v: number | undefined) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 && v < MAX_MS ? String(Math.round(v)) : null);

export function buildDiagnostics(d: DiagnosticsInput): string {
  const info = d.appInfo;
  const lines = [
    'Brindle diagnostics',
    `app_version: ${typeof info?.version === 'string' && VERSION_TEXT.test(info.version) ? info.version : 'unknown'}`,
    `build: ${info ? (info.test_hooks === true ? 'test' : 'release') : 'unknown'}`,
    `windows: ${windowsLine(d.platform)}`,
    `webview2: ${typeof info?.webview2_version === 'string' && VERSION_TEXT.test(info.webview2_version) ? info.webview2_version : 'unknown'}`,
    `ui_language: ${d.uiLanguage}`,
    `profile_state: ${PROFILE_STATES.includes(d.profileState) ? d.profileState : 'unknown'}`,
  ];
  if (d.voicePath !== undefined) lines.push(`voice_path: ${VOICE_PATHS.includes(d.voicePath) ? d.voicePath : 'unknown'}`);
  const ping = ms(d.pingMs);
  if (ping !== null) lines.push(`ping_ms: ${ping}`);
  const inst = ms(d.instanceMs);
  if (inst !== null) lines.push(`instance_ms: ${inst}`);
  lines.push(`last_error: ${d.lastError !== null && LAST_ERROR_KEY.test(d.lastError) ? d.lastError : 'none'}`);
  lines.push(`made_utc: ${d.now.toISOString().replace(/\.\d{3}Z$/, 'Z')}`);
  return lines.join('\n').replace(/[^\x20-\x7e\n]/g, '?');
}

export const PLATFORM_WAIT_MS = 1000;

interface UAData {
  platform?: string;
  getHighEntropyValues?: (hints: string[]) => Promise<{ platform?: string; platformVersion?: string }>;
}

// The system as the browser reports it, waiting at most a second.
export async function browserPlatform(): Promise<{ name: string; version: string } | null> {
  const ua = (globalThis.navigator as unknown as { userAgentData?: UAData } | undefined)?.userAgentData;
  if (!ua || typeof ua.getHighEntropyValues !== 'function') return null;
  const asked = ua.getHighEntropyValues(['platformVersion']).then(
    (v) => (typeof v.platformVersion === 'string' ? { name: v.platform ?? ua.platform ?? '', version: v.platformVersion } : null),
    () => null,
  );
  return Promise.race([asked, new Promise<null>((r) => setTimeout(() => r(null), PLATFORM_WAIT_MS))]);
}
