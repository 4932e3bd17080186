// The voice round trip: its tier and when it is worth telling the host.
export type LatencyTier = 'green' | 'orange' | 'red' | 'unknown';

export function latencyTier(ms: number | null): LatencyTier {
  if (ms === null || !Number.isFinite(ms)) return 'unknown';
  if (ms < 100) return 'green';
  return ms <= 200 ? 'orange' : 'red';
}

const SHARE_EVERY_MS = 5000;
// A change this small is noise, not news.
const SHARE_DELTA_MS = 10;

export class RttSharer {
  private last: number | null = null;
  private lastAt = -Infinity;

  offer(ms: number, now: number): boolean {
    if (this.last !== null && (now - this.lastAt < SHARE_EVERY_MS || Math.abs(ms - this.last) <= SHARE_DELTA_MS)) return false;
    this.last = ms;
    this.lastAt = now;
    return true;
  }

  reset(): void {
    this.last = null;
    this.lastAt = -Infinity;
  }
}
