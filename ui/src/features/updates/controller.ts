// The update machinery of the pages: the schedule of checks, the install
// steps and their bookkeeping, the required flag and the automatic driver.
import { createStore, type Store } from '../../app/observable';
import { errorOf } from '../../bridge/core';
import { applyCheck, applyStep, gate, hasNotes, initialUpdateView, isBusy, readCheck, readResult, readStep, callFailure, type CheckAnswer, type GateAnswer, type GateInputs, type StepAnswer, type UpdateView } from './model';

export const FIRST_CHECK_MS = 10_000;
export const CHECK_EVERY_MS = 21_600_000;
export const RECHECK_AFTER_FAILURE_MS = 1_800_000;
export const MIN_CHECK_DELAY_MS = 1000;
// A check skipped because a package is being fetched or installed tries again later.
export const SKIPPED_CHECK_RETRY_MS = 60_000;
export const WAKE_CHECK_DELAY_MS = 2000;
export const WAKE_FAILED_AGE_MS = 60_000;
export const REQUIRED_MS = 300_000;
export const REQUIRED_CHECK_AGE_MS = 600_000;
export const HANDOVER_MS = 25_000;
export const GATE_WAIT_MS = 4000;
export const UPDATED_TOAST_MS = 8000;

export interface AutoTry {
  version: string;
  at: number;
  auto: boolean;
}

export function readAutoTry(text: string | null): AutoTry | null {
  if (text === null) return null;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof v !== 'object' || v === null) return null;
  const r = v as Record<string, unknown>;
  if (typeof r.version !== 'string' || r.version === '') return null;
  return { version: r.version, at: typeof r.at === 'number' && Number.isFinite(r.at) ? r.at : 0, auto: r.auto !== false };
}

export type PageInputs = Omit<GateInputs, 'autoOn' | 'view' | 'storedVersion' | 'triedThisRun' | 'skippedThisRun' | 'sinceStartMs' | 'inCall'>;

export interface UpdateDeps {
  call: (op: string) => Promise<unknown>;
  now: () => number;
  storage: { get: () => string | null; set: (text: string) => void; remove: () => void };
  inCall: () => boolean;
  autoOn: () => boolean;
  page: () => PageInputs;
  toast: (key: string, params: Record<string, unknown>, ms: number) => void;
}

type Timer = ReturnType<typeof setTimeout>;

export class Updates {
  readonly store: Store<UpdateView>;
  private startedAt = 0;
  private started = false;
  private tried: string | null = null;
  private skipped: string | null = null;
  private checkTimer: Timer | null = null;
  private requiredTimer: Timer | null = null;
  private handoverTimer: Timer | null = null;
  private driverTimer: Timer | null = null;
  private installing = false;

  constructor(private readonly deps: UpdateDeps, store?: Store<UpdateView>) {
    this.store = store ?? createStore<UpdateView>(initialUpdateView);
  }

  get view(): UpdateView {
    return this.store.get();
  }

  private set(fn: (s: UpdateView) => UpdateView): void {
    this.store.set(fn);
  }

  private stored(): AutoTry | null {
    return readAutoTry(this.deps.storage.get());
  }

  get triedThisRun(): string | null {
    return this.tried;
  }

  get skippedThisRun(): string | null {
    return this.skipped;
  }

  // --- start and the schedule

  async start(): Promise<void> {
    if (this.started) return;
    this.started = true;
    this.startedAt = this.deps.now();
    let status: unknown = null;
    try {
      status = await this.deps.call('update.status');
    } catch {
      // no outcome to report; the checks still run
    }
    const st = typeof status === 'object' && status !== null ? (status as Record<string, unknown>) : {};
    const result = readResult(st.last_result);
    const current = typeof st.current === 'string' ? st.current : null;
    this.set((s) => ({ ...s, current: current ?? s.current, result }));
    if (result?.ok) {
      const stored = this.stored();
      if (hasNotes(result.notes) && result.to === current) {
        this.set((s) => ({ ...s, whatsNew: { version: result.to, notes: result.notes, auto: stored !== null && stored.auto && stored.version === result.to } }));
      } else {
        this.deps.toast('updates.toast.updated', { version: result.to }, UPDATED_TOAST_MS);
        this.ack();
      }
    }
    this.scheduleNext();
    this.evaluate();
  }

  stop(): void {
    for (const t of [this.checkTimer, this.requiredTimer, this.handoverTimer, this.driverTimer]) if (t) clearTimeout(t);
    this.checkTimer = this.requiredTimer = this.handoverTimer = this.driverTimer = null;
  }

  private scheduleIn(ms: number): void {
    if (this.checkTimer) clearTimeout(this.checkTimer);
    this.checkTimer = setTimeout(() => {
      this.checkTimer = null;
      void this.check();
    }, ms);
  }

  scheduleNext(): void {
    const s = this.view;
    const now = this.deps.now();
    const at = s.checkedAt === null ? this.startedAt + FIRST_CHECK_MS : s.checkedAt + (s.lastCheck === 'failed' ? RECHECK_AFTER_FAILURE_MS : CHECK_EVERY_MS);
    this.scheduleIn(Math.max(MIN_CHECK_DELAY_MS, at - now));
  }

  // Back online or visible: a stale or failed check is done again shortly.
  wake(): void {
    const s = this.view;
    if (!this.started || s.checkedAt === null) return;
    const age = this.deps.now() - s.checkedAt;
    if (age >= CHECK_EVERY_MS || (s.lastCheck === 'failed' && age >= WAKE_FAILED_AGE_MS)) this.scheduleIn(WAKE_CHECK_DELAY_MS);
  }

  async check(): Promise<void> {
    const s = this.view;
    if (s.checking || s.phase === 'downloading' || s.phase === 'installing') {
      if (!s.checking) this.scheduleIn(SKIPPED_CHECK_RETRY_MS);
      return;
    }
    this.set((v) => ({ ...v, checking: true }));
    let answer: CheckAnswer;
    try {
      answer = readCheck(await this.deps.call('update.check'));
    } catch (e) {
      answer = { state: 'failed', reason: callFailure(errorOf(e)) };
    }
    this.set((v) => applyCheck(v, answer, this.deps.now()));
    this.scheduleNext();
  }

  // --- the required flag

  required(host: string): void {
    this.set((s) => ({ ...s, required: true, requiredHost: host }));
    if (this.requiredTimer) clearTimeout(this.requiredTimer);
    this.requiredTimer = setTimeout(() => {
      this.requiredTimer = null;
      this.clearRequired();
    }, REQUIRED_MS);
    const s = this.view;
    if (!this.started) return;
    if (!s.checking && !isBusy(s.phase) && (s.checkedAt === null || this.deps.now() - s.checkedAt >= REQUIRED_CHECK_AGE_MS)) void this.check();
  }

  hostReady(host: string): void {
    if (this.view.required && this.view.requiredHost === host) this.clearRequired();
  }

  private clearRequired(): void {
    if (this.requiredTimer) clearTimeout(this.requiredTimer);
    this.requiredTimer = null;
    this.set((s) => (s.required || s.requiredHost !== null ? { ...s, required: false, requiredHost: null } : s));
  }

  // --- answers of the user

  ack(): void {
    const r = this.view.result;
    if (r?.ok) this.deps.storage.remove();
    this.set((s) => ({ ...s, result: null }));
    this.deps.call('update.ack').catch(() => {});
  }

  later(): void {
    const s = this.view;
    if (!s.offer || s.required) return;
    const version = s.offer.version;
    this.set((v) => ({ ...v, dismissed: version }));
  }

  clearFailure(): void {
    this.set((s) => ({ ...s, failure: null }));
  }

  closeWhatsNew(): void {
    this.set((s) => ({ ...s, whatsNew: null }));
  }

  // Turning automatic install on from the banner does not install this offer right away.
  optIn(): void {
    const v = this.view.offer?.version;
    if (v) this.skipped = v;
  }

  // --- install

  private async step(step: 'download' | 'install'): Promise<StepAnswer> {
    let a: StepAnswer;
    try {
      a = readStep(await this.deps.call(`update.${step}`));
    } catch (e) {
      a = { state: 'failed', reason: callFailure(errorOf(e)) };
    }
    this.set((s) => applyStep(s, step, a));
    return a;
  }

  // `auto` is the gate an automatic attempt asks again after the download.
  async install(auto: (() => GateAnswer) | null = null): Promise<void> {
    const s = this.view;
    const offer = s.offer;
    if (this.deps.inCall() || !offer || (s.phase !== 'available' && s.phase !== 'ready')) return;
    const version = offer.version;
    const now = this.deps.now();
    if (auto) {
      this.tried = version;
      this.deps.storage.set(JSON.stringify({ version, at: now, auto: true }));
    } else {
      const stored = this.stored();
      if (stored?.version === version) this.deps.storage.set(JSON.stringify({ version, at: now, auto: false }));
    }
    this.set((v) => ({ ...v, phase: offer.staged ? 'installing' : 'downloading', failure: null }));
    if (!offer.staged) {
      const d = await this.step('download');
      if (d.state === 'failed') {
        if (auto) {
          this.deps.storage.remove();
          if (d.reason !== 'in_call') this.skipped = version;
        }
        return;
      }
      if (auto) {
        if (auto().kind !== 'install') {
          this.deps.storage.remove();
          return;
        }
      } else if (this.deps.inCall()) {
        return;
      }
      this.set((v) => ({ ...v, phase: 'installing' }));
    }
    const a = await this.step('install');
    if (a.state === 'failed') {
      if (auto && a.reason === 'in_call') this.deps.storage.remove();
      else if (auto) this.skipped = version;
      return;
    }
    // the shell hands over and the page ends; if it does not, the handover was lost
    if (this.handoverTimer) clearTimeout(this.handoverTimer);
    this.handoverTimer = setTimeout(() => {
      this.handoverTimer = null;
      if (this.view.phase !== 'installing') return;
      this.set((v) => ({ ...v, phase: 'ready', failure: 'handover' }));
      if (auto) this.skipped = version;
    }, HANDOVER_MS);
  }

  // --- the automatic driver

  gateNow(): GateAnswer {
    const stored = this.stored();
    return gate({
      autoOn: this.deps.autoOn(),
      view: this.view,
      storedVersion: stored?.version ?? null,
      triedThisRun: this.tried,
      skippedThisRun: this.skipped,
      sinceStartMs: this.deps.now() - this.startedAt,
      inCall: this.deps.inCall(),
      ...this.deps.page(),
    });
  }

  // Asks the gate; waits and asks again, or installs.
  evaluate(): void {
    if (!this.started || this.installing) return;
    if (this.driverTimer) clearTimeout(this.driverTimer);
    this.driverTimer = null;
    const g = this.gateNow();
    this.set((s) => (s.autoPending === (g.kind !== 'none') ? s : { ...s, autoPending: g.kind !== 'none' }));
    if (g.kind === 'none') return;
    if (g.kind === 'wait') {
      this.waitAgain();
      return;
    }
    this.installing = true;
    void this.install(() => this.gateNow()).finally(() => {
      this.installing = false;
      const p = this.view.phase;
      if (p === 'available' || p === 'ready') this.waitAgain();
      else this.set((s) => (s.autoPending ? { ...s, autoPending: false } : s));
    });
  }

  private waitAgain(): void {
    if (this.driverTimer) clearTimeout(this.driverTimer);
    this.driverTimer = setTimeout(() => {
      this.driverTimer = null;
      this.evaluate();
    }, GATE_WAIT_MS);
  }
}
