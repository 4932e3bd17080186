// Speaking from an audio level, and the reporter that tells the host at most
// five times in any second.
export const SPEAKING_LEVEL = 0.02;
export const SPEAKING_HANGOVER_MS = 300;

export class SpeakingDetector {
  private lastLoud = -Infinity;

  update(level: number | null, now: number): boolean {
    if (level !== null && level > SPEAKING_LEVEL) this.lastLoud = now;
    return now - this.lastLoud <= SPEAKING_HANGOVER_MS;
  }

  reset(): void {
    this.lastLoud = -Infinity;
  }
}

const MAX_REPORTS = 5;
const REPORT_WINDOW_MS = 1000;

// Changes beyond the budget wait for a free slot; only the latest value is
// then sent.
export class SpeakingReporter {
  private sent: number[] = [];
  private lastSent = false;
  private wanted = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private idle: (() => void)[] = [];

  constructor(
    private readonly send: (on: boolean) => void,
    private readonly now: () => number = () => Date.now(),
  ) {}

  set(on: boolean): void {
    this.wanted = on;
    this.flush();
  }

  // Resolves once the host has been told "off".
  forceOff(): Promise<void> {
    this.wanted = false;
    this.flush();
    if (!this.lastSent && this.timer === null) return Promise.resolve();
    return new Promise((resolve) => this.idle.push(resolve));
  }

  stop(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.sent = [];
    this.lastSent = false;
    this.wanted = false;
    for (const r of this.idle.splice(0)) r();
  }

  private flush(): void {
    if (this.timer !== null) return;
    if (this.wanted === this.lastSent) {
      this.settle();
      return;
    }
    const t = this.now();
    this.sent = this.sent.filter((at) => t - at < REPORT_WINDOW_MS);
    if (this.sent.length < MAX_REPORTS) {
      this.sent.push(t);
      this.lastSent = this.wanted;
      this.send(this.wanted);
      this.settle();
      return;
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      this.flush();
    }, this.sent[0]! + REPORT_WINDOW_MS - t);
  }

  private settle(): void {
    if (!this.lastSent) for (const r of this.idle.splice(0)) r();
  }
}
