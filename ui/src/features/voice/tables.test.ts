// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CoreCallError, type CoreErrorCode } from '../../bridge/core';
import { DEFAULT_PREFS, type Prefs } from '../../bridge/prefs';
import { classify, VoiceConnectError, type VoiceErrorCode } from './classify';
import { levelFromPeak, MicGate } from './gate';
import { latencyTier, RttSharer } from './latency';
import { captureOptions, chainLatencyMs, fallbackMode, limit, limiterCurve, OverloadDetector, PRESETS, processingSpec } from './processing';
import { optionsInEffect } from './processor';
import { SpeakingDetector, SpeakingReporter } from './speaking';

const media = (name: string) => Object.assign(new Error(name), { name });
const core = (code: CoreErrorCode, server: string | null = null) => new CoreCallError({ code, server, detail: null });

describe('classification', () => {
  const cases: [string, unknown, VoiceErrorCode][] = [
    ['NotAllowedError', media('NotAllowedError'), 'mic_blocked'],
    ['PermissionDeniedError', media('PermissionDeniedError'), 'mic_blocked'],
    ['SecurityError', media('SecurityError'), 'mic_blocked'],
    ['NotReadableError', media('NotReadableError'), 'mic_busy'],
    ['TrackStartError', media('TrackStartError'), 'mic_busy'],
    ['AbortError', media('AbortError'), 'mic_busy'],
    ['NotFoundError', media('NotFoundError'), 'mic_missing'],
    ['DevicesNotFoundError', media('DevicesNotFoundError'), 'mic_missing'],
    ['OverconstrainedError', media('OverconstrainedError'), 'mic_missing'],
    ['a DOMException', new DOMException('x', 'NotAllowedError'), 'mic_blocked'],
    ['refused with 401', new VoiceConnectError('no', true, 401), 'voice_refused'],
    ['refused with 403', new VoiceConnectError('no', true, 403), 'voice_refused'],
    ['not allowed with 500', new VoiceConnectError('no', true, 500), 'voice_transport'],
    ['unreachable', new VoiceConnectError('no', false, null), 'voice_transport'],
    ['tls_untrusted', core('tls_untrusted'), 'tls_untrusted'],
    ['network', core('network'), 'host_offline'],
    ['timeout', core('timeout'), 'host_offline'],
    ['host_unknown', core('host_unknown'), 'host_offline'],
    ['mic_unavailable', core('mic_unavailable'), 'mic_blocked'],
    ['host voice_refused', core('server', 'voice_refused'), 'voice_refused'],
    ['host missing_permission', core('server', 'missing_permission'), 'voice_refused'],
    ['host banned', core('server', 'banned'), 'voice_refused'],
    ['host not_member', core('server', 'not_member'), 'voice_refused'],
    ['host forbidden', core('server', 'forbidden'), 'voice_refused'],
    ['host voice_channel_full', core('server', 'voice_channel_full'), 'channel_full'],
    ['host unavailable', core('server', 'unavailable'), 'host_offline'],
    ['host internal', core('server', 'internal'), 'host_offline'],
    ['host rate_limited', core('server', 'rate_limited'), 'join_failed'],
    ['server without a code', core('server'), 'join_failed'],
    ['not_in_voice', core('not_in_voice'), 'join_failed'],
    ['internal', core('internal'), 'join_failed'],
    ['a plain error', new Error('boom'), 'voice_transport'],
    ['a string', 'boom', 'voice_transport'],
    ['null', null, 'voice_transport'],
  ];
  it.each(cases)('%s', (_, input, code) => expect(classify(input)).toBe(code));
});

const prefs = (p: Partial<Prefs>): Prefs => ({ ...DEFAULT_PREFS, ...p });

describe('capture options', () => {
  const cases: { name: string; p: Partial<Prefs>; want: Record<string, unknown> }[] = [
    { name: 'defaults: Standard', p: {}, want: { echoCancellation: true, noiseSuppression: true, autoGainControl: true } },
    { name: 'Off', p: { noiseMode: 'off' }, want: { echoCancellation: true, noiseSuppression: false, autoGainControl: true } },
    {
      name: 'Strong takes the gain over',
      p: { noiseMode: 'rnnoise', noiseStrength: 70 },
      want: { echoCancellation: true, noiseSuppression: false, autoGainControl: false, processing: { engine: 'rnnoise', strength: 70, preset: 'none', gainPct: 100 } },
    },
    { name: 'a preset without the engine', p: { enhancePreset: 'warm' }, want: { noiseSuppression: true, autoGainControl: false, processing: { engine: 'none', strength: 100, preset: 'warm', gainPct: 100 } } },
    { name: 'only a gain: processing, browser gain kept', p: { micGainPct: 150 }, want: { autoGainControl: true, processing: { engine: 'none', strength: 100, preset: 'none', gainPct: 150 } } },
    { name: 'echo and gain off', p: { echoCancel: false, autoGain: false }, want: { echoCancellation: false, autoGainControl: false } },
  ];
  it.each(cases)('$name', ({ p, want }) => {
    const got = captureOptions(prefs(p), null);
    expect(got).toMatchObject(want);
    if (!('processing' in want)) expect(got.processing).toBeUndefined();
  });

  it('carries the chosen microphone, not an empty one', () => {
    expect(captureOptions(prefs({}), 'mic-2').deviceId).toBe('mic-2');
    expect(captureOptions(prefs({}), '')).not.toHaveProperty('deviceId');
  });

  it('reads a stored legacy mode as Standard', () => {
    expect(processingSpec({ ...prefs({}), noiseMode: 'dfn3' as never }).engine).toBe('none');
    expect(captureOptions({ ...prefs({}), noiseMode: 'dfn3' as never }, null).noiseSuppression).toBe(true);
  });
});

describe('options in effect', () => {
  const want = { echoCancellation: true, noiseSuppression: false, autoGainControl: false };
  it.each([
    { name: 'all took', settings: { echoCancellation: true, noiseSuppression: false, autoGainControl: false, sampleRate: 48000 }, took: true },
    { name: 'the browser kept its suppression', settings: { echoCancellation: true, noiseSuppression: true, autoGainControl: false }, took: false, noiseSuppression: true },
    { name: 'echo cancellation off although wanted', settings: { echoCancellation: false, noiseSuppression: false, autoGainControl: false }, took: false },
    { name: 'a browser that does not report them', settings: { deviceId: 'x' }, took: true, noiseSuppression: null },
  ])('$name', ({ settings, took, noiseSuppression }) => {
    const got = optionsInEffect(want, settings);
    expect(got.took).toBe(took);
    if (noiseSuppression !== undefined) expect(got.noiseSuppression).toBe(noiseSuppression);
  });
});

describe('presets', () => {
  it('build their node parameters', () => {
    expect(PRESETS.none).toEqual({ filters: [], compressor: null, limiter: false, makeupDb: 0 });
    expect(PRESETS.clear.filters).toEqual([{ type: 'highpass', frequency: 90, Q: 0.7071 }]);
    expect(PRESETS.clear.compressor).toEqual({ threshold: -24, knee: 6, ratio: 2, attack: 0.005, release: 0.15 });
    expect(PRESETS.studio.filters.map((f) => [f.type, f.frequency, f.gain ?? null])).toEqual([
      ['highpass', 100, null],
      ['peaking', 3500, 2.5],
      ['highshelf', 7500, -2],
    ]);
    expect(PRESETS.studio).toMatchObject({ limiter: true, makeupDb: -1.5, compressor: { threshold: -26, knee: 10, ratio: 3, attack: 0.004, release: 0.2 } });
    expect(PRESETS.warm).toMatchObject({ limiter: false, makeupDb: -2, compressor: { threshold: -20, knee: 8, ratio: 2, attack: 0.01, release: 0.25 } });
    expect(PRESETS.warm.filters.map((f) => [f.type, f.frequency, f.gain])).toEqual([
      ['lowshelf', 180, 2.5],
      ['highshelf', 8000, -2],
    ]);
  });

  it('add the compressor and the ready engine to the latency', () => {
    const spec = (engine: 'rnnoise' | 'none', preset: 'none' | 'clear') => ({ engine, strength: 100, preset, gainPct: 100 });
    expect(chainLatencyMs(spec('none', 'none'), false)).toBe(0);
    expect(chainLatencyMs(spec('rnnoise', 'none'), false)).toBe(0);
    expect(chainLatencyMs(spec('rnnoise', 'none'), true)).toBeCloseTo(19.333, 3);
    expect(chainLatencyMs(spec('rnnoise', 'clear'), true)).toBeCloseTo(25.333, 3);
    expect(chainLatencyMs(spec('none', 'clear'), true)).toBe(6);
  });
});

describe('limiter', () => {
  const cases: [number, number][] = [
    [0, 0],
    [0.5, 0.5],
    [0.7, 0.7],
    [0.71, 0.7 + 0.3 * Math.tanh(0.01 / 0.3)],
    [1, 0.7 + 0.3 * Math.tanh(1)],
    [-1, -(0.7 + 0.3 * Math.tanh(1))],
  ];
  it.each(cases)('%s → %s', (x, y) => expect(limit(x)).toBeCloseTo(y, 9));

  it('is a 1025-point curve over −1 to 1 that never reaches 1', () => {
    const c = limiterCurve();
    expect(c).toHaveLength(1025);
    expect(c[512]).toBe(0);
    expect(c[0]).toBeCloseTo(-0.92848, 4);
    expect(c[1024]).toBeCloseTo(0.92848, 4);
    expect(Math.max(...c)).toBeLessThan(1);
  });
});

describe('overload detector', () => {
  const light = { busyMs: 100, audioMs: 500, wallMs: 500 };
  const busy = { busyMs: 300, audioMs: 500, wallMs: 500 };
  const late = { busyMs: 10, audioMs: 500, wallMs: 600 };
  const feed = (d: OverloadDetector, s: typeof light, windows: number, now = 0) => {
    const out: boolean[] = [];
    for (let i = 0; i < windows * 4; i++) out.push(d.add(s, now));
    return out.filter(Boolean).length;
  };

  const cases: { name: string; run: (d: OverloadDetector) => number; want: number }[] = [
    { name: 'one busy window', run: (d) => feed(d, busy, 1), want: 0 },
    { name: 'two busy windows', run: (d) => feed(d, busy, 2), want: 1 },
    { name: 'two late windows (wall clock)', run: (d) => feed(d, late, 2), want: 1 },
    { name: 'busy, light, busy', run: (d) => feed(d, busy, 1) + feed(d, light, 1) + feed(d, busy, 1), want: 0 },
    { name: 'light windows', run: (d) => feed(d, light, 6), want: 0 },
    {
      name: 'paused after a retry, then not',
      run: (d) => {
        d.pause(0);
        return feed(d, busy, 2, 299_999) * 10 + feed(d, busy, 2, 300_000);
      },
      want: 1,
    },
  ];
  it.each(cases)('$name', ({ run, want }) => expect(run(new OverloadDetector())).toBe(want));

  it('judges a window only once it holds 2 s of audio', () => {
    const d = new OverloadDetector();
    expect(d.add({ busyMs: 1900, audioMs: 1999, wallMs: 1999 }, 0)).toBe(false);
    expect(d.add({ busyMs: 1, audioMs: 1, wallMs: 1 }, 0)).toBe(false);
    expect(d.add({ busyMs: 2000, audioMs: 2000, wallMs: 2000 }, 0)).toBe(true);
  });
});

describe('fallback order', () => {
  it.each([
    ['rnnoise', 'standard'],
    ['dfn3', 'rnnoise'],
    ['standard', null],
    ['off', null],
  ])('%s → %s', (from, to) => expect(fallbackMode(from)).toBe(to));
});

describe('latency', () => {
  it.each([
    [null, 'unknown'],
    [0, 'green'],
    [99, 'green'],
    [100, 'orange'],
    [200, 'orange'],
    [201, 'red'],
  ] as const)('%s ms is %s', (ms, tier) => expect(latencyTier(ms)).toBe(tier));

  it('shares the first value, then only a change of more than 10 ms at least 5 s later', () => {
    const s = new RttSharer();
    expect(s.offer(40, 0)).toBe(true);
    expect(s.offer(48, 6000)).toBe(false);
    expect(s.offer(60, 4999)).toBe(false);
    expect(s.offer(60, 5000)).toBe(true);
    expect(s.offer(50, 10_000)).toBe(false);
    expect(s.offer(49, 10_000)).toBe(true);
  });
});

describe('microphone gate', () => {
  const vad = (p: Partial<Prefs> = {}) => ({ ...DEFAULT_PREFS, inputMode: 'vad' as const, ...p });
  const step = (g: MicGate, p: Prefs, now: number, level: number | null, extra: Partial<{ closed: boolean; pttHeld: boolean; chainLatencyMs: number }> = {}) =>
    g.update(p, { now, level, closed: false, pttHeld: false, chainLatencyMs: 0, ...extra });

  it('maps peaks to 0 to 100 over −60 to 0 dBFS', () => {
    expect(levelFromPeak(0)).toBe(0);
    expect(levelFromPeak(0.001)).toBeCloseTo(0, 9);
    expect(levelFromPeak(0.0001)).toBe(0);
    expect(levelFromPeak(1)).toBe(100);
    expect(levelFromPeak(2)).toBe(100);
    expect(levelFromPeak(10 ** (-30 / 20))).toBeCloseTo(50, 9);
  });

  it('opens at the fixed threshold and closes 300 ms after the last loud level', () => {
    const g = new MicGate();
    const p = vad({ vadAuto: false, vadThreshold: 40 });
    expect(step(g, p, 0, 39)).toBe(false);
    expect(step(g, p, 25, 40)).toBe(true);
    expect(step(g, p, 325, 10)).toBe(true);
    expect(step(g, p, 326, 10)).toBe(false);
  });

  it('sets the automatic threshold 15 above the quietest level of the last 2 s, within 22 to 70', () => {
    const g = new MicGate();
    const p = vad({ vadAuto: true });
    step(g, p, 0, 30);
    step(g, p, 1000, 50);
    expect(g.threshold(p, 1000)).toBe(45);
    step(g, p, 2100, 50);
    expect(g.threshold(p, 2100)).toBe(65);
    step(g, p, 3000, 90);
    step(g, p, 4500, 90);
    expect(g.threshold(p, 4500)).toBe(70);
    const quiet = new MicGate();
    step(quiet, p, 0, 0);
    expect(quiet.threshold(p, 0)).toBe(22);
  });

  it('is open without a meter and shut while the microphone is closed', () => {
    const g = new MicGate();
    expect(step(g, vad(), 0, null)).toBe(true);
    expect(step(g, vad(), 25, 100, { closed: true })).toBe(false);
  });

  it('holds push-to-talk open for the release time plus the chain latency', () => {
    const g = new MicGate();
    const p = { ...DEFAULT_PREFS, inputMode: 'ptt' as const, pttReleaseMs: 200 };
    expect(step(g, p, 0, 0)).toBe(false);
    expect(step(g, p, 25, 0, { pttHeld: true })).toBe(true);
    expect(step(g, p, 50, 0, { pttHeld: false, chainLatencyMs: 20 })).toBe(true);
    expect(step(g, p, 270, 0, { chainLatencyMs: 20 })).toBe(true);
    expect(step(g, p, 271, 0, { chainLatencyMs: 20 })).toBe(false);
  });
});

describe('speaking', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(0);
  });
  afterEach(() => vi.useRealTimers());

  it('holds over 300 ms after the last level above 0.02', () => {
    const d = new SpeakingDetector();
    expect(d.update(0.02, 0)).toBe(false);
    expect(d.update(0.021, 100)).toBe(true);
    expect(d.update(0, 400)).toBe(true);
    expect(d.update(0, 401)).toBe(false);
  });

  it('sends five of six changes in a second, then the latest when a slot frees', async () => {
    const sent: [number, boolean][] = [];
    const r = new SpeakingReporter((on) => sent.push([Date.now(), on]));
    for (let i = 0; i < 6; i++) {
      r.set(i % 2 === 0);
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(sent).toEqual([
      [0, true],
      [100, false],
      [200, true],
      [300, false],
      [400, true],
    ]);
    await vi.advanceTimersByTimeAsync(400);
    expect(sent.at(-1)).toEqual([1000, false]);
    expect(sent).toHaveLength(6);
  });

  it('waits for a slot to tell "off" and only the latest value goes', async () => {
    const sent: boolean[] = [];
    const r = new SpeakingReporter((on) => sent.push(on));
    for (let i = 0; i < 5; i++) r.set(i % 2 === 0);
    expect(sent).toEqual([true, false, true, false, true]);
    r.set(false);
    r.set(true);
    let told = false;
    void r.forceOff().then(() => (told = true));
    await vi.advanceTimersByTimeAsync(999);
    expect(told).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(told).toBe(true);
    expect(sent).toEqual([true, false, true, false, true, false]);
  });
});
