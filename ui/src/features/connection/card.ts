// The connection card: a run of instance checks with its retries, and the
// two rows (instance, host) it shows with or without a session.
import { bareOrigin } from './banner';
import type { HostRecord } from '../guilds/store';

export type RowState = 'ok' | 'pending' | 'error' | 'neutral';

export interface Row {
  state: RowState;
  label: string;
  reason?: string;
  detail?: string;
  vars?: Record<string, unknown>;
}

export interface CardModel {
  instance: Row;
  host: Row;
  summary: string | null;
}

export type CheckAnswer =
  | { kind: 'unconfigured' }
  | { kind: 'error'; origin: string; code: string; detail: string }
  | { kind: 'ok'; origin: string; ok: boolean; roles: readonly string[]; elapsedMs: number | null };

// What the card knows of the last call: nothing yet, an answer, or a call
// that failed itself (outside the shell, or the shell refused).
export type CheckSeen = { kind: 'none' } | { kind: 'answer'; answer: CheckAnswer } | { kind: 'failed'; reason: 'error.outside-app' | 'error.ipc'; detail: string | null };

export const hostName = bareOrigin;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown) => (typeof v === 'string' ? v : '');

export const CHECK_CODES = ['config', 'resolve', 'blocked', 'connect', 'tls', 'timeout', 'http_status', 'body', 'mismatch'];

// Reads check_instance's answer; anything else is a failed call of its own.
export function readCheckAnswer(v: unknown): CheckSeen {
  if (!isObject(v)) return { kind: 'failed', reason: 'error.ipc', detail: 'unreadable answer' };
  if (v.kind === 'unconfigured') return { kind: 'answer', answer: { kind: 'unconfigured' } };
  if (v.kind === 'error') {
    const code = CHECK_CODES.includes(str(v.code)) ? str(v.code) : 'body';
    return { kind: 'answer', answer: { kind: 'error', origin: str(v.origin), code, detail: str(v.detail) } };
  }
  if (v.kind === 'ok') {
    const h = isObject(v.healthz) ? v.healthz : {};
    const roles = Array.isArray(h.roles) ? h.roles.filter((r): r is string => typeof r === 'string') : [];
    const elapsed = typeof v.elapsed_ms === 'number' && Number.isFinite(v.elapsed_ms) ? v.elapsed_ms : null;
    return { kind: 'answer', answer: { kind: 'ok', origin: str(v.origin), ok: h.ok === true, roles, elapsedMs: elapsed } };
  }
  return { kind: 'failed', reason: 'error.ipc', detail: 'unreadable answer' };
}

export const RETRY_DELAYS_MS = [250, 500, 1000, 2000, 4000] as const;
const retried = (s: CheckSeen) => s.kind === 'answer' && s.answer.kind === 'error' && (s.answer.code === 'connect' || s.answer.code === 'timeout');

// One run: up to six calls while the instance is not reached yet, each
// answer shown as it comes; a cancelled run shows nothing more.
export async function runCheck(call: () => Promise<CheckSeen>, show: (s: CheckSeen) => void, wait: (ms: number) => Promise<void>, cancelled: () => boolean): Promise<void> {
  for (let i = 0; ; i++) {
    const seen = await call();
    if (cancelled()) return;
    show(seen);
    if (!retried(seen) || i >= RETRY_DELAYS_MS.length) return;
    await wait(RETRY_DELAYS_MS[i]!);
    if (cancelled()) return;
  }
}

function answerRows(a: CheckAnswer): { instance: Row; host: Row } {
  switch (a.kind) {
    case 'unconfigured':
      return { instance: { state: 'neutral', label: 'connection.card.instance_waiting' }, host: { state: 'neutral', label: 'connection.card.host_waiting' } };
    case 'error': {
      const detail = a.detail ? `${a.code}: ${a.detail}` : a.code;
      return {
        instance: { state: 'error', label: 'status.instance.error', reason: `error.${a.code}`, detail },
        host: { state: 'error', label: 'status.host.error', reason: `error.${a.code}`, detail },
      };
    }
    case 'ok':
      return {
        instance: a.ok && a.roles.includes('account') ? { state: 'ok', label: 'status.instance.ok' } : { state: 'error', label: 'status.instance.role-missing' },
        host: a.ok && a.roles.includes('community') ? { state: 'ok', label: 'status.host.ok' } : { state: 'error', label: 'status.host.role-missing' },
      };
  }
}

export function cardWithoutSession(seen: CheckSeen): CardModel {
  if (seen.kind === 'none') return { instance: { state: 'pending', label: 'status.instance.pending' }, host: { state: 'pending', label: 'status.host.pending' }, summary: null };
  if (seen.kind === 'failed') {
    const extra = seen.detail ? { detail: seen.detail } : {};
    return { instance: { state: 'error', label: 'status.instance.error', reason: seen.reason, ...extra }, host: { state: 'error', label: 'status.host.error', reason: seen.reason, ...extra }, summary: null };
  }
  const rows = answerRows(seen.answer);
  const origin = seen.answer.kind === 'unconfigured' ? null : seen.answer.origin;
  return { ...rows, summary: rows.instance.state === 'ok' && rows.host.state === 'ok' && origin ? hostName(origin) : null };
}

function hostRow(origin: string, rec: HostRecord, which: 'instance' | 'host', sessionName: string): Row {
  const name = hostName(origin);
  const error = (): Row => ({ state: 'error', label: which === 'instance' ? 'status.instance.error' : 'status.host.error', ...(rec.readyCount > 0 ? { reason: 'connection.card.reason_lost' } : {}), detail: name });
  switch (rec.state) {
    case 'ready':
      return { state: 'ok', label: which === 'instance' ? 'status.instance.ok' : 'status.host.ok' };
    case 'connecting':
      return rec.readyCount > 0 || rec.error ? error() : { state: 'pending', label: which === 'instance' ? 'status.instance.pending' : 'status.host.pending' };
    case 'reconnecting':
    case 'failed':
      return error();
    case 'closed':
      return which === 'instance' ? { state: 'neutral', label: 'connection.card.instance_session', vars: { name: sessionName } } : { state: 'neutral', label: 'connection.card.host_none' };
  }
}

export function cardWithSession(sessionOrigin: string, hosts: Readonly<Record<string, HostRecord>>, seen: CheckSeen): CardModel {
  const own = hostName(sessionOrigin);
  const ownEntry = Object.entries(hosts).find(([o]) => hostName(o) === own);
  let instance: Row;
  let instanceOrigin: string = sessionOrigin;
  if (ownEntry) {
    instance = hostRow(ownEntry[0], ownEntry[1], 'instance', own);
    instanceOrigin = ownEntry[0];
  } else if (seen.kind === 'answer' && seen.answer.kind !== 'unconfigured' && hostName(seen.answer.origin) === own) {
    instance = answerRows(seen.answer).instance;
    instanceOrigin = seen.answer.origin;
  } else {
    instance = { state: 'neutral', label: 'connection.card.instance_session', vars: { name: own } };
  }
  const open = Object.entries(hosts).filter(([, r]) => r.state !== 'closed');
  let host: Row;
  if (open.length === 0) host = { state: 'neutral', label: 'connection.card.host_none' };
  else {
    const rows = open.map(([o, r]) => hostRow(o, r, 'host', own));
    host = rows.find((r) => r.state === 'error') ?? rows.find((r) => r.state === 'pending') ?? rows[0]!;
  }
  const calm = (r: Row) => r.state === 'ok' || r.state === 'neutral';
  const summary = calm(instance) && calm(host) && (instance.state === 'ok' || host.state === 'ok') ? hostName(instanceOrigin) : null;
  return { instance, host, summary };
}

export const PENDING_RETRY_MS = 3000;
