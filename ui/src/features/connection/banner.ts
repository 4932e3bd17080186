// Which down host the connection banner shows, and how.
import { isDown, type HostRecord } from '../guilds/store';

// A short drop usually heals by itself; a host never reached gets longer.
export const LOST_GRACE_MS = 1500;
export const FIRST_GRACE_MS = 3000;
export const UNREACHABLE_MS = 30_000;

export type BannerKind = 'lost' | 'connecting' | 'unreachable';

export interface BannerView {
  host: string;
  kind: BannerKind;
  others: number;
  certError: 'pin_mismatch' | 'tls_untrusted' | null;
  tooOld: boolean;
  // seconds until the next automatic try; null when none is known
  retryInS: number | null;
}

// Origins compared without scheme, path, a default port or case.
export function bareOrigin(origin: string): string {
  return origin
    .replace(/^[a-z][a-z0-9+.-]*:\/\//i, '')
    .replace(/\/.*$/, '')
    .replace(/:443$/, '')
    .toLowerCase();
}

export function bannerView(hosts: Readonly<Record<string, HostRecord>>, sessionOrigin: string | null, now: number): BannerView | null {
  const own = sessionOrigin ? bareOrigin(sessionOrigin) : null;
  const shown: { host: string; rec: HostRecord; kind: BannerKind }[] = [];
  for (const [host, rec] of Object.entries(hosts)) {
    if (!isDown(rec)) continue;
    const elapsed = now - (rec.lostAt ?? now);
    const wasReady = rec.readyCount > 0;
    if (elapsed < (wasReady ? LOST_GRACE_MS : FIRST_GRACE_MS)) continue;
    shown.push({ host, rec, kind: elapsed >= UNREACHABLE_MS ? 'unreachable' : wasReady ? 'lost' : 'connecting' });
  }
  if (shown.length === 0) return null;
  shown.sort((a, b) => {
    const ao = own !== null && bareOrigin(a.host) === own ? 0 : 1;
    const bo = own !== null && bareOrigin(b.host) === own ? 0 : 1;
    return ao - bo || (a.rec.lostAt ?? now) - (b.rec.lostAt ?? now) || (a.host < b.host ? -1 : a.host > b.host ? 1 : 0);
  });
  const { host, rec, kind } = shown[0]!;
  return {
    host,
    kind,
    others: shown.length - 1,
    certError: rec.certError ?? null,
    tooOld: rec.tooOld === true,
    retryInS: rec.retryAtMs === null ? null : Math.max(0, Math.ceil((rec.retryAtMs - now) / 1000)),
  };
}

// Every host that is down, the shown one first.
export function downHosts(hosts: Readonly<Record<string, HostRecord>>, first: string | null): string[] {
  const all = Object.keys(hosts).filter((h) => isDown(hosts[h]!));
  return first && all.includes(first) ? [first, ...all.filter((h) => h !== first)] : all;
}
