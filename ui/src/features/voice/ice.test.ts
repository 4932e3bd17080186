// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { IceReader, walkIce, type StatsLookup } from './ice';

type Stat = Record<string, unknown>;

// A report as the browser hands it: entries by id, and how often it was walked.
class Report implements StatsLookup {
  walks = 0;
  readonly byId: Map<string, Stat>;
  constructor(stats: Stat[]) {
    this.byId = new Map(stats.map((s) => [s.id as string, s]));
  }
  get(id: string): unknown {
    return this.byId.get(id);
  }
  forEach(fn: (s: Stat) => void): void {
    this.walks++;
    for (const s of this.byId.values()) fn(s);
  }
}

const connection = ({ rtt = 0.012, pair = 'CP1', remoteType = 'host', protocol = 'udp', selected = true } = {}) => [
  { id: 'OT01', type: 'outbound-rtp', kind: 'audio', transportId: 'T01' },
  { id: 'T01', type: 'transport', ...(selected ? { selectedCandidatePairId: pair } : {}) },
  { id: pair, type: 'candidate-pair', currentRoundTripTime: rtt, remoteCandidateId: `R${pair}`, nominated: true, state: 'succeeded' },
  { id: `R${pair}`, type: 'remote-candidate', candidateType: remoteType, protocol },
];

describe('ice statistics', () => {
  it.each([
    ['the transport names the pair', connection(), { rttMs: 12, candidateType: 'host', protocol: 'udp' }],
    ['a relayed pair over tcp', connection({ rtt: 0.25, remoteType: 'relay', protocol: 'tcp' }), { rttMs: 250, candidateType: 'relay', protocol: 'tcp' }],
    ['no selected pair on the transport: the nominated and succeeded one', connection({ selected: false }), { rttMs: 12, candidateType: 'host', protocol: 'udp' }],
    ['a pair without a round trip yet', [{ id: 'T01', type: 'transport', selectedCandidatePairId: 'CP1' }, { id: 'CP1', type: 'candidate-pair', remoteCandidateId: 'R1' }], { rttMs: null, candidateType: null, protocol: null }],
  ])('%s', (_name, stats, want) => {
    expect(walkIce(new Report(stats))?.stats).toEqual(want);
    expect(new IceReader().read(new Report(stats))).toEqual(want);
  });

  it('no pair at all reads as nothing', () => {
    const r = new IceReader();
    expect(r.read(new Report([{ id: 'T01', type: 'transport' }]))).toBeNull();
    expect(r.read(undefined)).toBeNull();
  });

  it('walks a report once, then reads the pair by its ids', () => {
    const r = new IceReader();
    const first = new Report(connection({ rtt: 0.01 }));
    expect(r.read(first)?.rttMs).toBe(10);
    expect(first.walks).toBe(1);
    const next = new Report(connection({ rtt: 0.03 }));
    expect(r.read(next)?.rttMs).toBe(30);
    expect(next.walks).toBe(0);
  });

  it('follows a newly selected pair on the same transport without a walk', () => {
    const r = new IceReader();
    r.read(new Report(connection()));
    const moved = new Report(connection({ pair: 'CP2', rtt: 0.04, remoteType: 'srflx' }));
    expect(r.read(moved)).toEqual({ rttMs: 40, candidateType: 'srflx', protocol: 'udp' });
    expect(moved.walks).toBe(0);
  });

  it('walks again when the ids lead nowhere (a new connection)', () => {
    const r = new IceReader();
    r.read(new Report(connection()));
    const fresh = new Report(connection({ rtt: 0.05 }).map((s) => (s.id === 'T01' ? { ...s, id: 'T02' } : s)));
    expect(r.read(fresh)?.rttMs).toBe(50);
    expect(fresh.walks).toBe(1);
    // and keeps the new transport's id
    const after = new Report(connection({ rtt: 0.06 }).map((s) => (s.id === 'T01' ? { ...s, id: 'T02' } : s)));
    expect(r.read(after)?.rttMs).toBe(60);
    expect(after.walks).toBe(0);
  });

  it('a report read through the nominated pair is walked each time', () => {
    const r = new IceReader();
    const a = new Report(connection({ selected: false }));
    const b = new Report(connection({ selected: false }));
    r.read(a);
    r.read(b);
    expect([a.walks, b.walks]).toEqual([1, 1]);
  });
});
