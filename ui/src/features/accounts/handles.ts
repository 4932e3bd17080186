// The handle rules checked before the instance is asked, and the reading of
// what a user types as a login handle.
import type { HostRef } from '../../bridge/types';

export type HandleProblem = 'empty' | 'length' | 'chars' | 'edge' | 'dots';

export const HANDLE_MIN = 2;
export const HANDLE_MAX = 32;

export function normaliseHandle(text: string): string {
  return text.trim().toLowerCase();
}

// The first rule the (normalised) handle breaks, or null.
export function handleProblem(text: string): HandleProblem | null {
  const h = normaliseHandle(text);
  if (h === '') return 'empty';
  const n = [...h].length;
  if (n < HANDLE_MIN || n > HANDLE_MAX) return 'length';
  if (!/^[a-z0-9._-]+$/.test(h)) return 'chars';
  if (!/^[a-z0-9]/.test(h) || !/[a-z0-9]$/.test(h)) return 'edge';
  if (h.includes('..')) return 'dots';
  return null;
}

const LABEL = /^[a-z0-9-]{1,63}$/;

function validLabel(label: string): boolean {
  if (!LABEL.test(label) || label.startsWith('-') || label.endsWith('-')) return false;
  // two dashes in the third and fourth places only for IDNA labels
  if (label.slice(2, 4) === '--' && !label.startsWith('xn--')) return false;
  return true;
}

export function validInstanceName(name: string): boolean {
  if (name.length < 1 || name.length > 253) return false;
  const labels = name.split('.');
  if (!labels.every(validLabel)) return false;
  return !/^[0-9]+$/.test(labels.at(-1)!);
}

// name[:port] → its parts, or null.
export function splitInstance(text: string): { name: string; port: number | null } | null {
  const m = /^([^:]*)(?::([0-9]{1,5}))?$/.exec(text);
  if (!m || !validInstanceName(m[1]!)) return null;
  return { name: m[1]!, port: m[2] === undefined ? null : Number(m[2]) };
}

export type LoginHandleProblem = 'empty' | 'invalid' | 'port' | 'needs-instance';

export type LoginHandle = { ok: true; handle: string; host: HostRef | null } | { ok: false; problem: LoginHandleProblem };

export interface HomeRef {
  host: HostRef;
}

function homePort(home: HostRef): number | null {
  if (typeof home.port === 'number') return home.port;
  try {
    const p = new URL(home.origin).port;
    return p === '' ? null : Number(p);
  } catch {
    return null;
  }
}

export function readLoginHandle(text: string, home: HomeRef | null, homeMode: boolean): LoginHandle {
  let t = text.trim().toLowerCase();
  if (t.startsWith('@')) t = t.slice(1);
  if (t === '') return { ok: false, problem: 'empty' };
  const at = t.indexOf('@');
  if (at < 0) {
    if (!homeMode || !home) return { ok: false, problem: 'needs-instance' };
    if (handleProblem(t) !== null) return { ok: false, problem: 'invalid' };
    return { ok: true, handle: `${t}@${home.host.host}`, host: home.host };
  }
  if (at === 0 || t.indexOf('@', at + 1) >= 0) return { ok: false, problem: 'invalid' };
  const user = t.slice(0, at);
  const inst = splitInstance(t.slice(at + 1));
  if (handleProblem(user) !== null || !inst) return { ok: false, problem: 'invalid' };
  if (home && inst.name === home.host.host.toLowerCase() && (inst.port === null || inst.port === homePort(home.host))) {
    return { ok: true, handle: `${user}@${home.host.host}`, host: home.host };
  }
  if (homeMode) return { ok: false, problem: 'invalid' };
  if (inst.port !== null) return { ok: false, problem: 'port' };
  return { ok: true, handle: `${user}@${inst.name}`, host: null };
}

// The handle's user name: the part before the at sign.
export function userName(handle: string): string {
  const at = handle.indexOf('@');
  return at >= 0 ? handle.slice(0, at) : handle;
}

export const MASKED_HANDLE = '@•••••';

// A bound profile's handle with its instance: the origin's host name when the
// stored handle has none.
export function shownHandle(handle: string, origin: string | null | undefined): string {
  if (handle.includes('@')) return handle;
  let host = '';
  try {
    host = origin ? new URL(origin).hostname : '';
  } catch {
    host = '';
  }
  return host ? `${handle}@${host}` : handle;
}

// What others see: an at sign and the user name, or the mask while streaming.
export function publicHandle(handle: string, streamer: boolean): string {
  return streamer ? MASKED_HANDLE : `@${userName(handle)}`;
}

// First code point upper-cased the French way, for the mirrored display name.
export function capitalise(text: string): string {
  const [first, ...rest] = [...text];
  return first === undefined ? '' : first.toLocaleUpperCase('fr') + rest.join('');
}

export const codePoints = (s: string) => [...s].length;
