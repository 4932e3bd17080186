// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { bannerView, bareOrigin, downHosts } from './banner';
import type { HostRecord } from '../guilds/store';

const host = (over: Partial<HostRecord>): HostRecord => ({ state: 'reconnecting', userId: null, error: null, retryAtMs: null, lostAt: 0, readyCount: 1, ...over });

describe('connection banner', () => {
  it.each([
    { name: 'a dropped host within 1.5 s', rec: host({}), at: 1499, want: null },
    { name: 'a dropped host at 1.5 s', rec: host({}), at: 1500, want: 'lost' },
    { name: 'a dropped host just before 30 s', rec: host({}), at: 29_999, want: 'lost' },
    { name: 'a dropped host at 30 s', rec: host({}), at: 30_000, want: 'unreachable' },
    { name: 'a never-ready host at 2.9 s', rec: host({ state: 'connecting', readyCount: 0 }), at: 2999, want: null },
    { name: 'a never-ready host at 3 s', rec: host({ state: 'connecting', readyCount: 0 }), at: 3000, want: 'connecting' },
    { name: 'a never-ready failed host without retry', rec: host({ state: 'failed', readyCount: 0, retryAtMs: null }), at: 60_000, want: null },
    { name: 'a never-ready failed host with a retry', rec: host({ state: 'failed', readyCount: 0, retryAtMs: 70_000 }), at: 60_000, want: 'unreachable' },
    { name: 'a ready host', rec: host({ state: 'ready', lostAt: null }), at: 60_000, want: null },
  ])('$name: $want', ({ rec, at, want }) => {
    expect(bannerView({ 'https://a.test': rec }, null, at)?.kind ?? null).toBe(want);
  });

  it('counts down to the retry, never below zero, and knows when no time is set', () => {
    const at = (retryAtMs: number | null, now: number) => bannerView({ h: host({ retryAtMs }) }, null, now)!.retryInS;
    expect(at(10_000, 2000)).toBe(8);
    expect(at(10_001, 2000)).toBe(9);
    expect(at(1000, 2000)).toBe(0);
    expect(at(null, 2000)).toBeNull();
  });

  it('shows the session’s own host first, then the longest down, then by origin', () => {
    const hosts = {
      'https://b.test': host({ lostAt: 0 }),
      'https://a.test': host({ lostAt: 0 }),
      'https://old.test': host({ lostAt: -5000 }),
      'https://Home.Test:443': host({ lostAt: 0 }),
    };
    expect(bannerView(hosts, null, 2000)).toMatchObject({ host: 'https://old.test', others: 3 });
    expect(bannerView(hosts, 'https://home.test/', 2000)).toMatchObject({ host: 'https://Home.Test:443', others: 3 });
    const { 'https://old.test': _, 'https://Home.Test:443': __, ...two } = hosts;
    expect(bannerView(two, null, 2000)).toMatchObject({ host: 'https://a.test', others: 1 });
  });

  it('carries the certificate error and the too-old mark', () => {
    const v = bannerView({ h: host({ certError: 'pin_mismatch', tooOld: true }) }, null, 2000)!;
    expect(v.certError).toBe('pin_mismatch');
    expect(v.tooOld).toBe(true);
  });

  it.each([
    ['https://Home.Test:443/x', 'home.test'],
    ['https://home.test:8443', 'home.test:8443'],
    ['home.test', 'home.test'],
  ])('compares %s as %s', (o, want) => {
    expect(bareOrigin(o)).toBe(want);
  });

  it('lists the down hosts with the shown one first', () => {
    const hosts = { a: host({}), b: host({ state: 'ready' }), c: host({}) };
    expect(downHosts(hosts, 'c')).toEqual(['c', 'a']);
    expect(downHosts(hosts, 'b')).toEqual(['a', 'c']);
  });
});
