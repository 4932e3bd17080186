// The selected candidate pair's round trip in a peer connection's
// statistics. Every entry a report hands the script is built anew (a
// dictionary of the browser's and an object of the script's, a dozen per
// report, two reports every 2 s), so a reader keeps the id of the transport
// that names the pair and reads the three entries it needs by id, walking a
// whole report only when that id no longer leads to a pair.
import type { IceStats } from './client';

type Stat = Record<string, unknown>;

// The part of RTCStatsReport read here.
export interface StatsLookup {
  get(id: string): unknown;
  forEach(fn: (s: Stat) => void): void;
}

function result(pair: Stat, remote: Stat | undefined): IceStats {
  const rtt = typeof pair.currentRoundTripTime === 'number' ? pair.currentRoundTripTime * 1000 : null;
  return { rttMs: rtt, candidateType: (remote?.candidateType as string | undefined) ?? null, protocol: (remote?.protocol as string | undefined) ?? null };
}

const entry = (report: StatsLookup, id: unknown): Stat | undefined => (typeof id === 'string' ? (report.get(id) as Stat | undefined) : undefined);

// A whole report: the transport's selected pair, else a selected or
// nominated and succeeded one; and the id of the transport that named it.
export function walkIce(report: StatsLookup): { stats: IceStats; transportId: string | null } | null {
  let pairId: string | null = null;
  let transportId: string | null = null;
  const all = new Map<string, Stat>();
  report.forEach((s) => {
    all.set(s.id as string, s);
    if (s.type === 'transport' && typeof s.selectedCandidatePairId === 'string') {
      pairId = s.selectedCandidatePairId;
      transportId = s.id as string;
    }
  });
  let pair = pairId ? all.get(pairId) : undefined;
  if (!pair) {
    transportId = null;
    for (const s of all.values()) if (s.type === 'candidate-pair' && (s.selected === true || (s.nominated === true && s.state === 'succeeded'))) pair = s;
  }
  if (!pair) return null;
  return { stats: result(pair, all.get(pair.remoteCandidateId as string)), transportId };
}

export class IceReader {
  private transportId: string | null = null;

  read(report: StatsLookup | undefined): IceStats | null {
    if (!report) return null;
    if (this.transportId !== null) {
      const transport = entry(report, this.transportId);
      const pair = transport ? entry(report, transport.selectedCandidatePairId) : undefined;
      if (pair) return result(pair, entry(report, pair.remoteCandidateId));
    }
    const found = walkIce(report);
    this.transportId = found?.transportId ?? null;
    return found?.stats ?? null;
  }

  reset(): void {
    this.transportId = null;
  }
}
