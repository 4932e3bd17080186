import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// A context that records what it was made with and what it was asked.
class FakeContext {
  static made: FakeContext[] = [];
  state: AudioContextState = 'suspended';
  asked: string[] = [];
  constructor(readonly options?: AudioContextOptions & { sinkId?: unknown }) {
    if (FakeContext.refuseSink && options && 'sinkId' in options) throw new TypeError('sinkId');
    FakeContext.made.push(this);
  }
  static refuseSink = false;
  resume() {
    this.asked.push('resume');
    this.state = 'running';
    return Promise.resolve();
  }
  suspend() {
    this.asked.push('suspend');
    this.state = 'suspended';
    return Promise.resolve();
  }
  close() {
    this.asked.push('close');
    this.state = 'closed';
    return Promise.resolve();
  }
}

const load = () => import('./audioContext');

beforeEach(() => {
  vi.resetModules();
  vi.useFakeTimers();
  FakeContext.made = [];
  FakeContext.refuseSink = false;
  vi.stubGlobal('AudioContext', FakeContext);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('the shared context', () => {
  it('runs while something plays and is suspended 2 s after the last sound', async () => {
    const m = await load();
    const a = m.holdSharedContext();
    const b = m.holdSharedContext();
    const ctx = a.ctx as unknown as FakeContext;
    expect(ctx.state).toBe('running');
    a.release();
    a.release(); // a second release of one hold counts once
    vi.advanceTimersByTime(5000);
    expect(ctx.state).toBe('running');
    b.release();
    vi.advanceTimersByTime(1999);
    expect(ctx.state).toBe('running');
    vi.advanceTimersByTime(1);
    expect(ctx.asked).toEqual(['resume', 'suspend']);
    expect(FakeContext.made).toHaveLength(1);
  });

  it('is not suspended when a sound starts within the gap', async () => {
    const m = await load();
    m.holdSharedContext().release();
    vi.advanceTimersByTime(1500);
    const c = m.holdSharedContext();
    vi.advanceTimersByTime(3000);
    expect((c.ctx as unknown as FakeContext).state).toBe('running');
  });

  it('is held for a cue’s length only when the cue plays through it', async () => {
    const m = await load();
    const ctx = m.sharedAudioContext() as unknown as FakeContext;
    expect(ctx.state).toBe('suspended'); // made, not asked to run
    m.keepSharedContextFor(new FakeContext() as unknown as BaseAudioContext, 300);
    expect(ctx.asked).toEqual([]);
    m.keepSharedContextFor(ctx as unknown as BaseAudioContext, 300);
    expect(ctx.state).toBe('running');
    vi.advanceTimersByTime(300 + 1999);
    expect(ctx.state).toBe('running');
    vi.advanceTimersByTime(1);
    expect(ctx.state).toBe('suspended');
  });
});

describe('the measuring context', () => {
  it('is made at 48 kHz with no output, shared by its holders and closed after the last', async () => {
    const m = await load();
    const a = m.holdMeasuringContext();
    const b = m.holdMeasuringContext();
    expect(a.ctx).toBe(b.ctx);
    expect(FakeContext.made[0]!.options).toEqual({ sampleRate: 48000, latencyHint: 'playback', sinkId: { type: 'none' } });
    a.release();
    expect(a.ctx.state).toBe('running');
    b.release();
    expect(a.ctx.state).toBe('closed');
    const c = m.holdMeasuringContext();
    expect(c.ctx).not.toBe(a.ctx);
  });

  it('falls back to the default output where a context takes no sink option', async () => {
    FakeContext.refuseSink = true;
    const m = await load();
    m.holdMeasuringContext();
    expect(FakeContext.made.map((c) => c.options)).toEqual([{ sampleRate: 48000, latencyHint: 'playback' }]);
  });
});
