// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { cardWithSession, cardWithoutSession, hostName, readCheckAnswer, runCheck, type CheckSeen } from './card';
import type { HostRecord } from '../guilds/store';

const ok = (roles: string[], okFlag = true, origin = 'https://home.example') => readCheckAnswer({ kind: 'ok', origin, healthz: { ok: okFlag, roles, name: 'Home' }, elapsed_ms: 42 });
const err = (code: string, detail = 'refused') => readCheckAnswer({ kind: 'error', origin: 'https://home.example', code, detail });
const rows = (m: ReturnType<typeof cardWithoutSession>) => [m.instance.state, m.instance.label, m.instance.reason ?? null, m.host.state, m.host.label, m.host.reason ?? null, m.summary];
const host = (state: HostRecord['state'], over: Partial<HostRecord> = {}): HostRecord => ({ state, userId: null, error: null, retryAtMs: null, lostAt: null, readyCount: 0, ...over });

describe('connection card without a session', () => {
  it.each([
    ['no answer yet', { kind: 'none' } as CheckSeen, ['pending', 'status.instance.pending', null, 'pending', 'status.host.pending', null, null]],
    ['unconfigured', readCheckAnswer({ kind: 'unconfigured' }), ['neutral', 'connection.card.instance_waiting', null, 'neutral', 'connection.card.host_waiting', null, null]],
    ['an error', err('connect'), ['error', 'status.instance.error', 'error.connect', 'error', 'status.host.error', 'error.connect', null]],
    ['both roles', ok(['account', 'community']), ['ok', 'status.instance.ok', null, 'ok', 'status.host.ok', null, 'home.example']],
    ['ok without community', ok(['account']), ['ok', 'status.instance.ok', null, 'error', 'status.host.role-missing', null, null]],
    ['ok without account', ok(['community']), ['error', 'status.instance.role-missing', null, 'ok', 'status.host.ok', null, null]],
    ['not ok', ok(['account', 'community'], false), ['error', 'status.instance.role-missing', null, 'error', 'status.host.role-missing', null, null]],
    ['an unknown kind', readCheckAnswer({ kind: 'sideways' }), ['error', 'status.instance.error', 'error.ipc', 'error', 'status.host.error', 'error.ipc', null]],
    ['not an object', readCheckAnswer('ok'), ['error', 'status.instance.error', 'error.ipc', 'error', 'status.host.error', 'error.ipc', null]],
    ['outside the shell', { kind: 'failed', reason: 'error.outside-app', detail: null } as CheckSeen, ['error', 'status.instance.error', 'error.outside-app', 'error', 'status.host.error', 'error.outside-app', null]],
  ])('%s', (_n, seen, want) => {
    expect(rows(cardWithoutSession(seen))).toEqual(want);
  });

  it('an error carries its code and detail', () => {
    expect(cardWithoutSession(err('tls', 'self-signed')).instance.detail).toBe('tls: self-signed');
    expect(cardWithoutSession(err('nonsense')).instance.reason).toBe('error.body');
  });

  it.each([
    ['https://Home.Example:443', 'home.example'],
    ['https://home.example:8443/x/y', 'home.example:8443'],
    ['HTTPS://HOME.EXAMPLE/path', 'home.example'],
    ['https://home.example:4430', 'home.example:4430'],
  ])('the host name of %s is %s', (origin, want) => {
    expect(hostName(origin)).toBe(want);
  });
});

describe('connection card with a session', () => {
  const S = 'https://home.example';
  it.each([
    ['no guild joined: host none, summary still shown', {}, ok(['account', 'community']), ['ok', 'status.instance.ok', null, 'neutral', 'connection.card.host_none', null, 'home.example']],
    ['the check of another origin is not used', {}, ok(['account'], true, 'https://other.example'), ['neutral', 'connection.card.instance_session', null, 'neutral', 'connection.card.host_none', null, null]],
    ['the session host from the guild store, by host name', { 'https://HOME.example:443': host('ready', { readyCount: 1 }) }, { kind: 'none' }, ['ok', 'status.instance.ok', null, 'ok', 'status.host.ok', null, 'home.example']],
    ['a host that was ready and is reconnecting is lost', { 'https://g.example': host('reconnecting', { readyCount: 2 }) }, ok(['account']), ['ok', 'status.instance.ok', null, 'error', 'status.host.error', 'connection.card.reason_lost', null]],
    ['a never-ready host connecting is pending', { 'https://g.example': host('connecting') }, ok(['account']), ['ok', 'status.instance.ok', null, 'pending', 'status.host.pending', null, null]],
    ['connecting again after being ready is an error', { 'https://g.example': host('connecting', { readyCount: 1 }) }, ok(['account']), ['ok', 'status.instance.ok', null, 'error', 'status.host.error', 'connection.card.reason_lost', null]],
    ['connecting with an error is an error', { 'https://g.example': host('connecting', { error: { code: 'network', server: null, detail: null } }) }, ok(['account']), ['ok', 'status.instance.ok', null, 'error', 'status.host.error', null, null]],
    ['the first error wins over pending and ok', { 'https://a.example': host('ready', { readyCount: 1 }), 'https://b.example': host('connecting'), 'https://c.example': host('failed') }, ok(['account']), ['ok', 'status.instance.ok', null, 'error', 'status.host.error', null, null]],
    ['pending wins over ok', { 'https://a.example': host('ready', { readyCount: 1 }), 'https://b.example': host('connecting') }, ok(['account']), ['ok', 'status.instance.ok', null, 'pending', 'status.host.pending', null, null]],
    ['only closed hosts count as none', { 'https://a.example': host('closed') }, ok(['account']), ['ok', 'status.instance.ok', null, 'neutral', 'connection.card.host_none', null, 'home.example']],
    ['nothing ok: no summary', {}, { kind: 'none' }, ['neutral', 'connection.card.instance_session', null, 'neutral', 'connection.card.host_none', null, null]],
  ] as [string, Record<string, HostRecord>, CheckSeen, unknown[]][])('%s', (_n, hosts, seen, want) => {
    expect(rows(cardWithSession(S, hosts, seen))).toEqual(want);
  });

  it('host error rows name the host', () => {
    expect(cardWithSession(S, { 'https://G.example:443/x': host('failed') }, { kind: 'none' }).host.detail).toBe('g.example');
  });
});

describe('the check run', () => {
  it('retries connect and timeout after 250, 500, 1000, 2000 and 4000 ms, at most six calls, showing each', async () => {
    const waits: number[] = [];
    const shown: string[] = [];
    let n = 0;
    await runCheck(
      async () => (n++ % 2 ? err('timeout') : err('connect')),
      (s) => shown.push(s.kind === 'answer' && s.answer.kind === 'error' ? s.answer.code : '?'),
      async (ms) => void waits.push(ms),
      () => false,
    );
    expect(waits).toEqual([250, 500, 1000, 2000, 4000]);
    expect(shown).toEqual(['connect', 'timeout', 'connect', 'timeout', 'connect', 'timeout']);
  });

  it.each([
    ['an answer that reaches the instance', [err('connect'), ok(['account'])], 2],
    ['an error that retrying will not mend', [err('tls')], 1],
    ['a failed call', [{ kind: 'failed', reason: 'error.ipc', detail: 'gone' } as CheckSeen], 1],
  ])('stops at %s', async (_n, answers, calls) => {
    let n = 0;
    await runCheck(async () => answers[Math.min(n++, answers.length - 1)]!, () => {}, async () => {}, () => false);
    expect(n).toBe(calls);
  });

  it('a cancelled run shows nothing more', async () => {
    const shown: CheckSeen[] = [];
    let cancelled = false;
    await runCheck(
      async () => err('connect'),
      (s) => shown.push(s),
      async () => {
        cancelled = true;
      },
      () => cancelled,
    );
    expect(shown).toHaveLength(1);
  });
});
