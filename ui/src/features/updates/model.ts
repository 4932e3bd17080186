// The pages' update state and the rules that move it: check, download and
// install answers, the automatic-install gate, and what the banner shows.
import type { CoreError } from '../../bridge/core';
import type { Language } from '../../bridge/types';

export type Phase = 'idle' | 'available' | 'downloading' | 'ready' | 'installing';
export type LastCheck = 'none' | 'unconfigured' | 'up_to_date' | 'available' | 'failed';

export interface Notes {
  fr: string;
  en: string;
}

export interface UpdateOffer {
  version: string;
  current: string;
  size: number;
  notes: Notes;
  staged: boolean;
}

export interface UpdateResult {
  ok: boolean;
  from: string;
  to: string;
  rolled_back: boolean;
  reason: string | null;
  at_ms: number | null;
  notes: Notes;
}

export interface UpdateView {
  phase: Phase;
  checking: boolean;
  offer: UpdateOffer | null;
  failure: string | null;
  checkFailure: string | null;
  lastCheck: LastCheck;
  checkedAt: number | null;
  dismissed: string | null;
  result: UpdateResult | null;
  whatsNew: { version: string; notes: Notes; auto: boolean } | null;
  current: string | null;
  required: boolean;
  requiredHost: string | null;
  // the automatic install is waiting for its chance: the offer is not shown meanwhile
  autoPending: boolean;
}

export const initialUpdateView: UpdateView = {
  phase: 'idle',
  checking: false,
  offer: null,
  failure: null,
  checkFailure: null,
  lastCheck: 'none',
  checkedAt: null,
  dismissed: null,
  result: null,
  whatsNew: null,
  current: null,
  required: false,
  requiredHost: null,
  autoPending: false,
};

export const BUSY_PHASES: readonly Phase[] = ['downloading', 'ready', 'installing'];
export const isBusy = (p: Phase) => BUSY_PHASES.includes(p);

export const FAILURE_REASONS = ['unreachable', 'untrusted', 'bad_manifest', 'bad_signature', 'bad_package', 'disk', 'in_call', 'busy', 'no_update', 'not_staged', 'downgrade', 'not_portable', 'handover'] as const;
export const RESULT_REASONS = ['app_did_not_exit', 'not_staged', 'bad_signature', 'downgrade', 'bad_package', 'disk', 'swap_failed', 'swap_incomplete', 'crashed_on_start', 'launch_failed'] as const;

// A failed call becomes a failure reason.
export function callFailure(error: CoreError): string {
  switch (error.code) {
    case 'network':
    case 'timeout':
      return 'unreachable';
    case 'tls_untrusted':
    case 'pin_mismatch':
      return 'untrusted';
    default:
      return 'handover';
  }
}

export const failureKey = (reason: string) => ((FAILURE_REASONS as readonly string[]).includes(reason) ? `updates.error.${reason}` : 'updates.error.handover');
export const resultReasonKey = (reason: string | null) => (reason !== null && (RESULT_REASONS as readonly string[]).includes(reason) ? `updates.reason.${reason}` : 'updates.reason.unknown');

// --- reading the core's answers: anything malformed is a failure, never a crash

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
// Versions are short dotted texts; anything longer or stranger is not one.
const VERSION = /^[0-9A-Za-z][0-9A-Za-z.+-]{0,63}$/;
export const isVersion = (v: unknown): v is string => typeof v === 'string' && VERSION.test(v);
const text = (v: unknown) => (typeof v === 'string' ? v : '');

export function readNotes(v: unknown): Notes {
  return isObject(v) ? { fr: text(v.fr), en: text(v.en) } : { fr: '', en: '' };
}

export function readOffer(v: unknown): UpdateOffer | null {
  if (!isObject(v) || !isVersion(v.version)) return null;
  const size = typeof v.size === 'number' && Number.isFinite(v.size) && v.size >= 0 ? v.size : 0;
  return { version: v.version, current: isVersion(v.current) ? v.current : '', size, notes: readNotes(v.notes), staged: v.staged === true };
}

export type CheckAnswer = { state: 'unconfigured' } | { state: 'up_to_date'; current: string | null } | { state: 'available'; offer: UpdateOffer } | { state: 'failed'; reason: string };

export function readCheck(v: unknown): CheckAnswer {
  if (!isObject(v)) return { state: 'failed', reason: 'bad_manifest' };
  switch (v.state) {
    case 'unconfigured':
      return { state: 'unconfigured' };
    case 'up_to_date':
      return { state: 'up_to_date', current: isVersion(v.current) ? v.current : null };
    case 'available': {
      const offer = readOffer(v.offer);
      return offer ? { state: 'available', offer } : { state: 'failed', reason: 'bad_manifest' };
    }
    case 'failed':
      return { state: 'failed', reason: typeof v.reason === 'string' ? v.reason : 'handover' };
    default:
      return { state: 'failed', reason: 'bad_manifest' };
  }
}

export type StepAnswer = { state: 'ok' } | { state: 'failed'; reason: string };

export function readStep(v: unknown): StepAnswer {
  if (isObject(v) && v.state === 'ok') return { state: 'ok' };
  if (isObject(v) && v.state === 'failed' && typeof v.reason === 'string') return { state: 'failed', reason: v.reason };
  return { state: 'failed', reason: 'handover' };
}

// A result the core reports after a restart; one without its outcome or target is none.
export function readResult(v: unknown): UpdateResult | null {
  if (!isObject(v) || typeof v.ok !== 'boolean' || !isVersion(v.to)) return null;
  return {
    ok: v.ok,
    from: isVersion(v.from) ? v.from : '?',
    to: v.to,
    rolled_back: v.rolled_back === true,
    reason: typeof v.reason === 'string' ? v.reason : null,
    at_ms: typeof v.at_ms === 'number' && Number.isFinite(v.at_ms) ? v.at_ms : null,
    notes: readNotes(v.notes),
  };
}

// --- the state's moves

export function applyCheck(s: UpdateView, a: CheckAnswer, now: number): UpdateView {
  const busy = isBusy(s.phase);
  const base = { ...s, checking: false, checkedAt: now };
  switch (a.state) {
    case 'unconfigured':
    case 'up_to_date': {
      const next: UpdateView = { ...base, lastCheck: a.state, checkFailure: null };
      if (!busy) Object.assign(next, { phase: 'idle', offer: null, failure: null });
      if (a.state === 'up_to_date' && a.current !== null) next.current = a.current;
      return next;
    }
    case 'available': {
      const next: UpdateView = { ...base, lastCheck: 'available', checkFailure: null };
      if (a.offer.current) next.current = a.offer.current;
      if (s.phase === 'ready' && s.offer && s.offer.version === a.offer.version) {
        // the staged package stays unless the core no longer has it
        next.phase = a.offer.staged ? 'ready' : 'available';
        next.offer = { ...s.offer, staged: a.offer.staged };
        return next;
      }
      const sameVersion = s.offer?.version === a.offer.version;
      if (!busy) {
        next.phase = 'available';
        next.offer = a.offer;
        if (!sameVersion) next.failure = null;
      }
      return next;
    }
    case 'failed':
      return { ...base, lastCheck: 'failed', checkFailure: a.reason };
  }
}

const INSTALL_REFUSALS = ['not_staged', 'bad_package', 'bad_signature', 'downgrade', 'bad_manifest'];

export function applyStep(s: UpdateView, step: 'download' | 'install', a: StepAnswer): UpdateView {
  if (a.state === 'ok') {
    const next: UpdateView = { ...s, phase: step === 'download' ? 'ready' : 'installing', failure: null };
    if (step === 'download' && s.offer) next.offer = { ...s.offer, staged: true };
    return next;
  }
  const failure = a.reason === 'in_call' ? null : a.reason;
  if (step === 'install' && INSTALL_REFUSALS.includes(a.reason)) {
    // the staged package is no good: it has to be fetched again
    return s.offer ? { ...s, failure, phase: 'available', offer: { ...s.offer, staged: false } } : { ...s, failure, phase: 'idle' };
  }
  const phase: Phase = s.offer?.staged ? 'ready' : s.offer ? 'available' : 'idle';
  return { ...s, failure, phase };
}

// --- the automatic install's gate

export const AUTO_WINDOW_MS = 120_000;
export const IDLE_BEFORE_INSTALL_MS = 8000;

export interface GateInputs {
  autoOn: boolean;
  view: UpdateView;
  storedVersion: string | null;
  triedThisRun: string | null;
  skippedThisRun: string | null;
  sinceStartMs: number;
  inCall: boolean;
  focused: boolean;
  sinceInputMs: number;
  fieldHasText: boolean;
  layerOpen: boolean;
  unsaved: boolean;
  sending: boolean;
  composing: boolean;
}

export type GateAnswer = { kind: 'none'; why: string } | { kind: 'wait'; why: string } | { kind: 'install' };

export function gate(g: GateInputs): GateAnswer {
  const { view: s } = g;
  const v = s.offer?.version ?? null;
  const none = (why: string): GateAnswer => ({ kind: 'none', why });
  const wait = (why: string): GateAnswer => ({ kind: 'wait', why });
  if (!g.autoOn) return none('off');
  if (v === null) return none('no_offer');
  if (s.phase !== 'available' && s.phase !== 'ready') return none('phase');
  if (s.failure !== null) return none('failure');
  if (s.result && !s.result.ok && s.result.to === v) return none('result_failed');
  if (s.dismissed === v && !s.required) return none('dismissed');
  if (g.storedVersion === v && g.triedThisRun !== v) return none('tried_before');
  if (g.skippedThisRun === v) return none('skipped');
  if (g.sinceStartMs > AUTO_WINDOW_MS && !s.required) return none('too_late');
  if (g.inCall) return wait('call');
  if (!g.focused) return wait('unfocused');
  if (g.sinceInputMs < IDLE_BEFORE_INSTALL_MS) return wait('input');
  if (g.fieldHasText) return wait('field');
  if (g.layerOpen) return wait('layer');
  if (g.unsaved) return wait('unsaved');
  if (g.sending) return wait('sending');
  if (g.composing) return wait('composing');
  return { kind: 'install' };
}

// --- what the banner shows

export type BannerView =
  | { kind: 'installing' }
  | { kind: 'downloading' }
  | { kind: 'result'; result: UpdateResult }
  | { kind: 'error'; failure: string }
  | { kind: 'ready'; offer: UpdateOffer; required: boolean }
  | { kind: 'available'; offer: UpdateOffer; required: boolean }
  | { kind: 'required' };

export function bannerView(s: UpdateView, call: boolean): BannerView | null {
  if (call) return null;
  if (s.phase === 'installing') return { kind: 'installing' };
  if (s.phase === 'downloading') return { kind: 'downloading' };
  if (s.result && !s.result.ok) return { kind: 'result', result: s.result };
  if (s.failure !== null && s.offer) return { kind: 'error', failure: s.failure };
  const offered = s.offer && (s.dismissed !== s.offer.version || s.required) && (!s.autoPending || s.required) ? s.offer : null;
  if (offered && s.phase === 'ready') return { kind: 'ready', offer: offered, required: s.required };
  if (offered && s.phase === 'available') return { kind: 'available', offer: offered, required: s.required };
  if (s.required) return { kind: 'required' };
  return null;
}

// The notes in the UI language, or in the other one when those are blank.
export function shownNotes(notes: Notes, lang: Language): { text: string; lang: Language } {
  const own = notes[lang].trim();
  if (own !== '') return { text: own, lang };
  const other: Language = lang === 'fr' ? 'en' : 'fr';
  return { text: notes[other].trim(), lang: other };
}

export const hasNotes = (n: Notes) => n.fr.trim() !== '' || n.en.trim() !== '';
