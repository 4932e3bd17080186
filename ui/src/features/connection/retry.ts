// Automatic retries of the down hosts when the computer comes back: online
// again, focused, visible, or awake after a sleep.
export const BURST_SPACING_MS = 2000;
export const FOLLOW_UPS_MS = [3000, 8000] as const;
export const POLL_MS = 5000;
// A poll this late means the timers were frozen: the computer slept.
export const SLEEP_GAP_MS = 15_000;

export interface RetryDeps {
  now: () => number;
  down: () => string[];
  retry: (host: string) => void;
}

export class RetryScheduler {
  private lastBurst = -Infinity;
  private followUps: ReturnType<typeof setTimeout>[] = [];
  private poll: ReturnType<typeof setInterval> | null = null;
  private lastPoll = 0;
  private readonly offs: (() => void)[] = [];

  constructor(private readonly deps: RetryDeps) {}

  burst(): void {
    const now = this.deps.now();
    if (now - this.lastBurst < BURST_SPACING_MS) return;
    const hosts = this.deps.down();
    if (hosts.length === 0) return;
    this.lastBurst = now;
    for (const h of hosts) this.deps.retry(h);
  }

  // A burst now and follow-ups later, replacing earlier follow-ups.
  wake(): void {
    this.burst();
    for (const t of this.followUps) clearTimeout(t);
    this.followUps = FOLLOW_UPS_MS.map((ms) => setTimeout(() => this.burst(), ms));
  }

  start(target: Window = window): void {
    const wake = () => this.wake();
    const visible = () => {
      if (document.visibilityState === 'visible') this.wake();
    };
    target.addEventListener('online', wake);
    target.addEventListener('focus', wake);
    document.addEventListener('visibilitychange', visible);
    this.offs.push(
      () => target.removeEventListener('online', wake),
      () => target.removeEventListener('focus', wake),
      () => document.removeEventListener('visibilitychange', visible),
    );
    this.lastPoll = this.deps.now();
    this.poll = setInterval(() => {
      const now = this.deps.now();
      const gap = now - this.lastPoll;
      this.lastPoll = now;
      if (gap > SLEEP_GAP_MS) this.wake();
    }, POLL_MS);
  }

  stop(): void {
    for (const off of this.offs.splice(0)) off();
    for (const t of this.followUps) clearTimeout(t);
    this.followUps = [];
    if (this.poll !== null) clearInterval(this.poll);
    this.poll = null;
  }
}
