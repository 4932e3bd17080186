// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { applyCheck, applyStep, bannerView, callFailure, gate, initialUpdateView, readCheck, readResult, shownNotes, type GateInputs, type UpdateOffer, type UpdateView } from './model';
import { readAutoTry, Updates, type UpdateDeps } from './controller';
import type { CoreErrorCode } from '../../bridge/core';

const offer = (over: Partial<UpdateOffer> = {}): UpdateOffer => ({ version: '1.2.0', current: '1.1.0', size: 1000, notes: { fr: 'Nouveau', en: 'New' }, staged: false, ...over });
const view = (over: Partial<UpdateView> = {}): UpdateView => ({ ...initialUpdateView, ...over });

describe('check answers in each phase', () => {
  const now = 5000;
  type Row = [string, Partial<UpdateView>, unknown, Partial<UpdateView>];
  const rows: Row[] = [
    ['unconfigured when idle', { offer: offer(), phase: 'available', failure: 'disk', checkFailure: 'unreachable' }, { state: 'unconfigured' }, { phase: 'idle', offer: null, failure: null, checkFailure: null, lastCheck: 'unconfigured' }],
    ['unconfigured while downloading keeps phase, offer and failure', { offer: offer(), phase: 'downloading', failure: 'disk' }, { state: 'unconfigured' }, { phase: 'downloading', offer: offer(), failure: 'disk', lastCheck: 'unconfigured' }],
    ['up to date takes the current version', { phase: 'idle' }, { state: 'up_to_date', current: '1.1.0' }, { phase: 'idle', lastCheck: 'up_to_date', current: '1.1.0' }],
    ['up to date while ready keeps the staged offer', { phase: 'ready', offer: offer({ staged: true }) }, { state: 'up_to_date', current: '1.1.0' }, { phase: 'ready', offer: offer({ staged: true }) }],
    ['available when idle', {}, { state: 'available', offer: offer() }, { phase: 'available', offer: offer(), lastCheck: 'available', current: '1.1.0' }],
    ['a ready offer re-offered staged stays ready', { phase: 'ready', offer: offer({ staged: true, size: 1 }), failure: 'handover' }, { state: 'available', offer: offer({ staged: true }) }, { phase: 'ready', offer: offer({ staged: true, size: 1 }), failure: 'handover' }],
    ['a ready offer re-offered unstaged falls back to available', { phase: 'ready', offer: offer({ staged: true }) }, { state: 'available', offer: offer({ staged: false }) }, { phase: 'available', offer: offer({ staged: false }) }],
    ['a newer offer while ready keeps the phase and the old offer', { phase: 'ready', offer: offer({ staged: true }) }, { state: 'available', offer: offer({ version: '1.3.0' }) }, { phase: 'ready', offer: offer({ staged: true }) }],
    ['the same version keeps its failure', { phase: 'available', offer: offer(), failure: 'disk' }, { state: 'available', offer: offer() }, { failure: 'disk', phase: 'available' }],
    ['a new version clears the failure', { phase: 'available', offer: offer(), failure: 'disk' }, { state: 'available', offer: offer({ version: '1.3.0' }) }, { failure: null, offer: offer({ version: '1.3.0' }) }],
    ['failed keeps offer and phase', { phase: 'available', offer: offer(), lastCheck: 'available' }, { state: 'failed', reason: 'unreachable' }, { phase: 'available', offer: offer(), lastCheck: 'failed', checkFailure: 'unreachable' }],
    ['an unknown state reads as a bad manifest', { phase: 'available', offer: offer() }, { state: 'maybe' }, { phase: 'available', lastCheck: 'failed', checkFailure: 'bad_manifest' }],
    ['a 10,000-character version is no offer', {}, { state: 'available', offer: offer({ version: '1'.repeat(10_000) }) }, { phase: 'idle', offer: null, lastCheck: 'failed', checkFailure: 'bad_manifest' }],
    ['a non-object answer', {}, 'available', { lastCheck: 'failed', checkFailure: 'bad_manifest' }],
  ];
  it.each(rows)('%s', (_n, before, answer, want) => {
    const got = applyCheck(view({ ...before, checking: true }), readCheck(answer), now);
    expect(got).toMatchObject({ ...want, checking: false, checkedAt: now });
  });

  it('keeps 1 MB of notes as text', () => {
    const notes = 'x'.repeat(1 << 20);
    const got = applyCheck(view(), readCheck({ state: 'available', offer: { ...offer(), notes: { fr: notes, en: 7 } } }), 1);
    expect(got.offer?.notes).toEqual({ fr: notes, en: '' });
  });
});

describe('download and install answers', () => {
  type Row = [string, 'download' | 'install', Partial<UpdateView>, unknown, Partial<UpdateView>];
  const rows: Row[] = [
    ['a download', 'download', { phase: 'downloading', offer: offer(), failure: 'x' }, { state: 'ok' }, { phase: 'ready', failure: null, offer: offer({ staged: true }) }],
    ['an install', 'install', { phase: 'installing', offer: offer({ staged: true }) }, { state: 'ok' }, { phase: 'installing', failure: null }],
    ['a failed download', 'download', { phase: 'downloading', offer: offer() }, { state: 'failed', reason: 'disk' }, { phase: 'available', failure: 'disk' }],
    ['a download refused in a call leaves no failure', 'download', { phase: 'downloading', offer: offer() }, { state: 'failed', reason: 'in_call' }, { phase: 'available', failure: null }],
    ['bad_signature on a staged install', 'install', { phase: 'installing', offer: offer({ staged: true }) }, { state: 'failed', reason: 'bad_signature' }, { phase: 'available', failure: 'bad_signature', offer: offer({ staged: false }) }],
    ['not_staged on a staged install', 'install', { phase: 'installing', offer: offer({ staged: true }) }, { state: 'failed', reason: 'not_staged' }, { phase: 'available', offer: offer({ staged: false }) }],
    ['in_call on a staged install', 'install', { phase: 'installing', offer: offer({ staged: true }) }, { state: 'failed', reason: 'in_call' }, { phase: 'ready', failure: null }],
    ['busy on a staged install', 'install', { phase: 'installing', offer: offer({ staged: true }) }, { state: 'failed', reason: 'busy' }, { phase: 'ready', failure: 'busy' }],
    ['an answer that is not one', 'install', { phase: 'installing', offer: offer({ staged: true }) }, 'ok', { phase: 'ready', failure: 'handover' }],
    ['a failure without an offer', 'install', { phase: 'installing', offer: null }, { state: 'failed', reason: 'disk' }, { phase: 'idle' }],
  ];
  it.each(rows)('%s', async (_n, step, before, answer, want) => {
    const { readStep } = await import('./model');
    expect(applyStep(view(before), step, readStep(answer))).toMatchObject(want);
  });

  it.each([
    ['network', 'unreachable'],
    ['timeout', 'unreachable'],
    ['tls_untrusted', 'untrusted'],
    ['pin_mismatch', 'untrusted'],
    ['internal', 'handover'],
    ['bad_request', 'handover'],
  ] as [CoreErrorCode, string][])('a failed call with %s is %s', (code, want) => {
    expect(callFailure({ code, server: null, detail: null })).toBe(want);
  });
});

describe('results, notes and the banner', () => {
  it.each([
    ['complete', { ok: false, from: '1.0', to: '1.1', rolled_back: true, reason: 'swap_failed', at_ms: 1, notes: { fr: 'a', en: '' } }, { ok: false, from: '1.0', to: '1.1', rolled_back: true }],
    ['missing from and notes', { ok: true, to: '1.1' }, { ok: true, from: '?', to: '1.1', notes: { fr: '', en: '' }, reason: null }],
    ['missing ok', { to: '1.1' }, null],
    ['missing to', { ok: true }, null],
    ['not an object', [1], null],
  ])('a last result %s', (_n, raw, want) => {
    const r = readResult(raw);
    if (want === null) expect(r).toBeNull();
    else expect(r).toMatchObject(want);
  });

  it.each([
    [{ fr: ' Nouveau ', en: 'New' }, 'fr', { text: 'Nouveau', lang: 'fr' }],
    [{ fr: '  ', en: 'New' }, 'fr', { text: 'New', lang: 'en' }],
    [{ fr: 'Nouveau', en: '' }, 'en', { text: 'Nouveau', lang: 'fr' }],
    [{ fr: '', en: '' }, 'en', { text: '', lang: 'fr' }],
  ] as const)('notes %o in %s', (notes, lang, want) => {
    expect(shownNotes(notes, lang)).toEqual(want);
  });

  const failed = readResult({ ok: false, from: '1.0', to: '1.2.0' })!;
  it.each([
    ['installing first', { phase: 'installing', result: failed, offer: offer(), failure: 'x' }, 'installing'],
    ['downloading', { phase: 'downloading', result: failed }, 'downloading'],
    ['a failed result before an error', { phase: 'available', offer: offer(), failure: 'disk', result: failed }, 'result'],
    ['an error', { phase: 'available', offer: offer(), failure: 'disk' }, 'error'],
    ['ready', { phase: 'ready', offer: offer({ staged: true }) }, 'ready'],
    ['available', { phase: 'available', offer: offer() }, 'available'],
    ['a postponed offer', { phase: 'available', offer: offer(), dismissed: '1.2.0' }, null],
    ['a postponed offer when required', { phase: 'available', offer: offer(), dismissed: '1.2.0', required: true }, 'available'],
    ['required with nothing offered', { required: true }, 'required'],
    ['an offer the automatic install waits for', { phase: 'available', offer: offer(), autoPending: true }, null],
    ['nothing', {}, null],
  ] as [string, Partial<UpdateView>, string | null][])('banner: %s', (_n, s, want) => {
    expect(bannerView(view(s), false)?.kind ?? null).toBe(want);
  });

  it('shows no banner during a call', () => {
    expect(bannerView(view({ phase: 'installing' }), true)).toBeNull();
  });

  it('reads the stored attempt field by field', () => {
    expect(readAutoTry('{"version":"1.2.0","at":5}')).toEqual({ version: '1.2.0', at: 5, auto: true });
    expect(readAutoTry('{"version":"1.2.0","auto":false}')).toEqual({ version: '1.2.0', at: 0, auto: false });
    expect(readAutoTry('{"version":""}')).toBeNull();
    expect(readAutoTry('{"at":5}')).toBeNull();
    expect(readAutoTry('not json')).toBeNull();
  });
});

describe('the automatic gate', () => {
  const open: GateInputs = {
    autoOn: true,
    view: view({ phase: 'available', offer: offer() }),
    storedVersion: null,
    triedThisRun: null,
    skippedThisRun: null,
    sinceStartMs: 30_000,
    inCall: false,
    focused: true,
    sinceInputMs: 60_000,
    fieldHasText: false,
    layerOpen: false,
    unsaved: false,
    sending: false,
    composing: false,
  };
  // each reason on its own, in turn; the last row is the open gate
  const rows: [string, Partial<GateInputs>, string][] = [
    ['off', { autoOn: false }, 'none'],
    ['no offer', { view: view({ phase: 'available' }) }, 'none'],
    ['idle phase', { view: view({ phase: 'idle', offer: offer() }) }, 'none'],
    ['downloading', { view: view({ phase: 'downloading', offer: offer() }) }, 'none'],
    ['a failure shown', { view: view({ phase: 'available', offer: offer(), failure: 'disk' }) }, 'none'],
    ['the last result failed for this version', { view: view({ phase: 'available', offer: offer(), result: readResult({ ok: false, to: '1.2.0' }) }) }, 'none'],
    ['postponed', { view: view({ phase: 'available', offer: offer(), dismissed: '1.2.0' }) }, 'none'],
    ['postponed but required', { view: view({ phase: 'available', offer: offer(), dismissed: '1.2.0', required: true }) }, 'install'],
    ['tried in an earlier run', { storedVersion: '1.2.0' }, 'none'],
    ['tried in this run', { storedVersion: '1.2.0', triedThisRun: '1.2.0' }, 'install'],
    ['skipped in this run', { skippedThisRun: '1.2.0' }, 'none'],
    ['after two minutes', { sinceStartMs: 120_001 }, 'none'],
    ['after two minutes but required', { sinceStartMs: 600_000, view: view({ phase: 'ready', offer: offer({ staged: true }), required: true }) }, 'install'],
    ['in a call', { inCall: true }, 'wait'],
    ['without focus', { focused: false }, 'wait'],
    ['a key 7.9 s ago', { sinceInputMs: 7900 }, 'wait'],
    ['text in the focused field', { fieldHasText: true }, 'wait'],
    ['a dialog open', { layerOpen: true }, 'wait'],
    ['unsaved settings', { unsaved: true }, 'wait'],
    ['a message being sent', { sending: true }, 'wait'],
    ['editing or attaching', { composing: true }, 'wait'],
    ['nothing in the way', {}, 'install'],
  ];
  it.each(rows)('%s → %s', (_n, over, want) => {
    expect(gate({ ...open, ...over }).kind).toBe(want);
  });
});

// --- the controller under a fake clock, against a scripted core

interface Script {
  [op: string]: unknown[];
}

function rig(script: Script, opts: { storage?: { text: string | null }; page?: Partial<ReturnType<UpdateDeps['page']>>; auto?: boolean } = {}) {
  const calls: string[] = [];
  const toasts: string[] = [];
  const storage = opts.storage ?? { text: null };
  const env = { call: false, auto: opts.auto ?? false, page: { focused: true, sinceInputMs: 60_000, fieldHasText: false, layerOpen: false, unsaved: false, sending: false, composing: false, ...opts.page } };
  const deps: UpdateDeps = {
    call: async (op) => {
      calls.push(op);
      const list = script[op];
      if (!list || list.length === 0) return null;
      const next = list.length > 1 ? list.shift() : list[0];
      if (next instanceof Error || (typeof next === 'object' && next !== null && 'code' in next)) throw next;
      return next;
    },
    now: () => Date.now(),
    storage: { get: () => storage.text, set: (t) => (storage.text = t), remove: () => (storage.text = null) },
    inCall: () => env.call,
    autoOn: () => env.auto,
    page: () => env.page,
    toast: (key, params) => toasts.push(`${key} ${JSON.stringify(params)}`),
  };
  const u = new Updates(deps);
  u.store.subscribe(() => u.evaluate());
  return { u, calls, toasts, storage, env };
}

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};
const advance = async (ms: number) => {
  await vi.advanceTimersByTimeAsync(ms);
  await flush();
};
const checks = (calls: string[]) => calls.filter((c) => c === 'update.check').length;

describe('the schedule', () => {
  beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
  afterEach(() => vi.useRealTimers());

  it('checks 10 s after the start, then every 6 h', async () => {
    const { u, calls } = rig({ 'update.status': [{ current: '1.1.0', last_result: null }], 'update.check': [{ state: 'up_to_date', current: '1.1.0' }] });
    await u.start();
    await advance(9_999);
    expect(checks(calls)).toBe(0);
    await advance(1);
    expect(checks(calls)).toBe(1);
    await advance(21_600_000 - 1);
    expect(checks(calls)).toBe(1);
    await advance(1);
    expect(checks(calls)).toBe(2);
  });

  it('checks again 30 min after a failure', async () => {
    const { u, calls } = rig({ 'update.status': [{}], 'update.check': [{ code: 'network', server: null, detail: null }, { state: 'up_to_date' }] });
    await u.start();
    await advance(10_000);
    expect(u.view).toMatchObject({ lastCheck: 'failed', checkFailure: 'unreachable' });
    await advance(1_799_999);
    expect(checks(calls)).toBe(1);
    await advance(1);
    expect(checks(calls)).toBe(2);
  });

  it('coming back online after 6 h checks 2 s later; after a failure 60 s old too, not 59 s', async () => {
    const { u, calls } = rig({ 'update.status': [{}], 'update.check': [{ state: 'failed', reason: 'unreachable' }] });
    await u.start();
    await advance(10_000);
    await advance(59_000);
    u.wake();
    await advance(2000);
    expect(checks(calls)).toBe(1);
    await advance(1000);
    u.wake();
    await advance(1999);
    expect(checks(calls)).toBe(1);
    await advance(1);
    expect(checks(calls)).toBe(2);
  });

  it('a stale successful check is redone when visible again', async () => {
    const { u, calls } = rig({ 'update.status': [{}], 'update.check': [{ state: 'up_to_date' }] });
    await u.start();
    await advance(10_000);
    // the timers were frozen while the computer slept
    vi.setSystemTime(Date.now() + 21_600_000);
    u.wake();
    await advance(2000);
    expect(checks(calls)).toBe(2);
  });

  it('the required flag checks at once only when the last check is 10 min old or none, lasts 5 min, and a ready host clears it', async () => {
    const { u, calls } = rig({ 'update.status': [{}], 'update.check': [{ state: 'up_to_date' }] });
    await u.start();
    u.required('https://h.example');
    await flush();
    expect(checks(calls)).toBe(1);
    expect(u.view).toMatchObject({ required: true, requiredHost: 'https://h.example' });
    await advance(300_000);
    expect(u.view).toMatchObject({ required: false, requiredHost: null });
    // the last check is 5 min old: no new one
    u.required('https://h.example');
    await flush();
    expect(checks(calls)).toBe(1);
    await advance(300_000);
    u.required('https://h.example');
    await flush();
    expect(checks(calls)).toBe(2);
    u.hostReady('https://other.example');
    expect(u.view.required).toBe(true);
    u.hostReady('https://h.example');
    expect(u.view.required).toBe(false);
  });

  it('a successful update with notes sets what is new; without notes it toasts and acknowledges at once', async () => {
    const withNotes = rig({ 'update.status': [{ current: '1.2.0', last_result: { ok: true, from: '1.1.0', to: '1.2.0', notes: { fr: '', en: 'New' } } }] }, { storage: { text: '{"version":"1.2.0","at":1,"auto":true}' } });
    await withNotes.u.start();
    expect(withNotes.u.view.whatsNew).toEqual({ version: '1.2.0', notes: { fr: '', en: 'New' }, auto: true });
    expect(withNotes.calls).not.toContain('update.ack');
    const bare = rig({ 'update.status': [{ current: '1.2.0', last_result: { ok: true, from: '1.1.0', to: '1.2.0', notes: { fr: ' ', en: '' } } }] }, { storage: { text: '{"version":"1.2.0","at":1}' } });
    await bare.u.start();
    expect(bare.toasts).toEqual(['updates.toast.updated {"version":"1.2.0"}']);
    expect(bare.calls).toContain('update.ack');
    expect(bare.storage.text).toBeNull();
    expect(bare.u.view.result).toBeNull();
  });
});

describe('install steps and their bookkeeping', () => {
  beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
  afterEach(() => vi.useRealTimers());

  const available = { 'update.status': [{}], 'update.check': [{ state: 'available', offer: offer() }] };

  it('a manual install downloads then installs; still installing 25 s after the answer is the lost handover', async () => {
    const { u, calls } = rig({ ...available, 'update.download': [{ state: 'ok' }], 'update.install': [{ state: 'ok' }] });
    await u.start();
    await advance(10_000);
    await u.install();
    expect(calls.slice(-2)).toEqual(['update.download', 'update.install']);
    expect(u.view.phase).toBe('installing');
    await advance(24_999);
    expect(u.view.phase).toBe('installing');
    await advance(1);
    expect(u.view).toMatchObject({ phase: 'ready', failure: 'handover' });
  });

  it('nothing installs in a call', async () => {
    const { u, calls, env } = rig({ ...available });
    await u.start();
    await advance(10_000);
    env.call = true;
    await u.install();
    expect(calls).not.toContain('update.download');
  });

  it('a call that starts during a manual download stops before the install', async () => {
    const r = rig({ ...available, 'update.install': [{ state: 'ok' }] });
    r.u['deps'].call = (async (op: string) => {
      r.calls.push(op);
      if (op === 'update.download') {
        r.env.call = true;
        return { state: 'ok' };
      }
      if (op === 'update.check') return { state: 'available', offer: offer() };
      return {};
    }) as UpdateDeps['call'];
    await r.u.start();
    await advance(10_000);
    await r.u.install();
    expect(r.calls).not.toContain('update.install');
    expect(r.u.view.phase).toBe('ready');
  });

  it('the bookkeeping across two runs sharing one storage', async () => {
    const storage = { text: null as string | null };
    // run 1: the automatic attempt is stored, then the page ends while installing
    const one = rig({ ...available, 'update.download': [{ state: 'ok' }], 'update.install': [{ state: 'ok' }] }, { storage, auto: true });
    await one.u.start();
    await advance(10_000);
    await advance(0);
    expect(one.calls).toContain('update.install');
    expect(readAutoTry(storage.text)).toMatchObject({ version: '1.2.0', auto: true });
    one.u.stop();
    // run 2: the same version comes back and is not tried automatically again
    const two = rig({ ...available }, { storage, auto: true });
    await two.u.start();
    await advance(10_000);
    await advance(8000);
    expect(two.calls).not.toContain('update.download');
    expect(two.u.gateNow()).toMatchObject({ kind: 'none', why: 'tried_before' });
    // a manual attempt on that version rewrites it as not automatic
    await two.u.install();
    expect(readAutoTry(storage.text)).toMatchObject({ version: '1.2.0', auto: false });
  });

  it('a failed automatic download forgets the attempt and skips the version for the run, unless refused for a call', async () => {
    for (const [reason, skipped] of [['disk', '1.2.0'], ['in_call', null]] as const) {
      const storage = { text: null as string | null };
      const r = rig({ ...available, 'update.download': [{ state: 'failed', reason }] }, { storage, auto: true });
      await r.u.start();
      await advance(10_000);
      await advance(0);
      expect(r.calls).toContain('update.download');
      expect(storage.text).toBeNull();
      expect(r.u.skippedThisRun).toBe(skipped);
      expect(r.u.view.failure).toBe(reason === 'in_call' ? null : reason);
      r.u.stop();
    }
  });

  it('an automatic attempt whose gate closes after the download stops before installing', async () => {
    const storage = { text: null as string | null };
    const r = rig({ ...available }, { storage, auto: true });
    r.u['deps'].call = (async (op: string) => {
      r.calls.push(op);
      if (op === 'update.download') {
        r.env.page = { ...r.env.page, fieldHasText: true };
        return { state: 'ok' };
      }
      if (op === 'update.check') return { state: 'available', offer: offer() };
      return {};
    }) as UpdateDeps['call'];
    await r.u.start();
    await advance(10_000);
    await advance(0);
    expect(r.calls).toContain('update.download');
    expect(r.calls).not.toContain('update.install');
    expect(storage.text).toBeNull();
    expect(r.u.view.phase).toBe('ready');
  });

  it('typing delays the automatic install; after two minutes it gives up and the banner shows the offer', async () => {
    const r = rig({ ...available }, { auto: true, page: { fieldHasText: true } });
    await r.u.start();
    await advance(10_000);
    expect(bannerView(r.u.view, false)).toBeNull();
    await advance(100_000);
    expect(bannerView(r.u.view, false)).toBeNull();
    await advance(16_000);
    expect(r.calls).not.toContain('update.download');
    expect(bannerView(r.u.view, false)?.kind).toBe('available');
  });

  it('a typing pause lets the waiting install go within 4 s', async () => {
    const r = rig({ ...available, 'update.download': [{ state: 'ok' }], 'update.install': [{ state: 'ok' }] }, { auto: true, page: { fieldHasText: true } });
    await r.u.start();
    await advance(10_000);
    await advance(20_000);
    expect(r.calls).not.toContain('update.download');
    r.env.page = { ...r.env.page, fieldHasText: false };
    await advance(4000);
    expect(r.calls).toContain('update.install');
  });

  it('later postpones the offered version unless an update is required', async () => {
    const r = rig({ ...available });
    await r.u.start();
    await advance(10_000);
    r.u.required('h');
    r.u.later();
    expect(r.u.view.dismissed).toBeNull();
    await advance(300_000);
    r.u.later();
    expect(r.u.view.dismissed).toBe('1.2.0');
  });
});
