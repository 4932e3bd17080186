// @vitest-environment node
// The chain's wiring and watchdog over a stand-in audio graph that records
// every gain ramp; the engine's worklet answers like the real one.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { addWorklet, MicChain, type ChainEvent } from './chain';

const here = path.dirname(new URL(import.meta.url).pathname);
const MODEL = readFileSync(path.resolve(here, '../../../node_modules/@shiguredo/rnnoise-wasm/dist/rnnoise_simd.wasm'));

class Param {
  value: number;
  ramps: number[] = [];
  constructor(v: number) {
    this.value = v;
  }
  cancelScheduledValues() {}
  setValueAtTime() {}
  linearRampToValueAtTime(v: number) {
    this.ramps.push(v);
    this.value = v;
  }
}

class Node {
  gain = new Param(1);
  frequency = new Param(0);
  Q = new Param(0);
  threshold = new Param(0);
  knee = new Param(0);
  ratio = new Param(0);
  attack = new Param(0);
  release = new Param(0);
  fftSize = 0;
  channelCount = 2;
  type = '';
  curve: Float32Array | null = null;
  oversample = '';
  out: Node[] = [];
  connect<T extends Node>(n: T): T {
    this.out.push(n);
    return n;
  }
  disconnect() {
    this.out = [];
  }
  getFloatTimeDomainData(b: Float32Array) {
    b.fill(0);
  }
}

let engines: FakeEngine[] = [];
class FakeEngine extends Node {
  posted: unknown[] = [];
  port = {
    onmessage: null as ((e: { data: unknown }) => void) | null,
    postMessage: (m: unknown) => this.posted.push(m),
  };
  constructor(_ctx: unknown, readonly name: string, readonly options?: { processorOptions?: { wasm?: unknown } }) {
    super();
    engines.push(this);
    setTimeout(() => this.port.onmessage?.({ data: { t: 'ready' } }), 10);
  }
  stats() {
    this.port.onmessage?.({ data: { t: 'stats', busyMs: 5, audioMs: 500, wallMs: 500 } });
  }
}

let contexts: FakeContext[] = [];
class FakeContext {
  state = 'running';
  currentTime = 0;
  sampleRate = 48_000;
  resumed = 0;
  audioWorklet = { addModule: async () => {} };
  constructor() {
    contexts.push(this);
  }
  createGain = () => new Node();
  createAnalyser = () => new Node();
  createBiquadFilter = () => new Node();
  createDynamicsCompressor = () => new Node();
  createWaveShaper = () => new Node();
  createMediaStreamSource = () => new Node();
  createMediaStreamDestination = () => Object.assign(new Node(), { stream: { getAudioTracks: () => [{ id: 'processed' }], getTracks: () => [{ stop() {} }] } });
  resume = async () => {
    this.resumed++;
  };
  close = async () => {
    this.state = 'closed';
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
  engines = [];
  contexts = [];
  vi.stubGlobal('AudioContext', FakeContext);
  vi.stubGlobal('AudioWorkletNode', FakeEngine);
  vi.stubGlobal('MediaStream', class {});
  vi.stubGlobal('fetch', async () => new Response(MODEL));
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const strong = { engine: 'rnnoise' as const, strength: 100, preset: 'none' as const, gainPct: 100 };

async function readyChain(onEvent: (e: ChainEvent) => void) {
  const chain = new MicChain({} as MediaStreamTrack, strong, onEvent);
  await vi.advanceTimersByTimeAsync(20);
  await vi.waitFor(() => expect(chain.state).toBe('ready'));
  return chain;
}

describe('worklet modules', () => {
  it('loads each module once per context, and a second module beside the first', async () => {
    const added: string[] = [];
    const ctx = { audioWorklet: { addModule: async (url: string) => void added.push(url) } } as unknown as BaseAudioContext;
    const other = { audioWorklet: { addModule: async (url: string) => void added.push(`other:${url}`) } } as unknown as BaseAudioContext;
    await Promise.all([addWorklet(ctx, 'engine.js'), addWorklet(ctx, 'engine.js')]);
    await addWorklet(ctx, 'tap.js');
    await addWorklet(other, 'tap.js');
    expect(added).toEqual(['engine.js', 'tap.js', 'other:tap.js']);
  });

  it('tries a module again after it failed to load', async () => {
    let calls = 0;
    const ctx = { audioWorklet: { addModule: async () => { if (calls++ === 0) throw new Error('offline'); } } } as unknown as BaseAudioContext;
    await expect(addWorklet(ctx, 'engine.js')).rejects.toThrow('worklet: offline');
    await addWorklet(ctx, 'engine.js');
    expect(calls).toBe(2);
  });
});

describe('microphone chain', () => {
  it('cross-fades to a ready engine: the bypass goes to 0, the engine to 1, and the lag counts', async () => {
    const events: ChainEvent[] = [];
    const chain = await readyChain((e) => events.push(e));
    const bypass = (chain as unknown as { bypass: Node }).bypass;
    expect(bypass.gain.ramps).toEqual([0]);
    expect(events.filter((e) => e.type === 'engine').map((e) => (e as { state: string }).state)).toEqual(['loading', 'ready']);
    expect(chain.latencyMs).toBeCloseTo(19.333, 3);
    chain.close();
  });

  // compiling and first running the model on a rendering thread made its first quanta late
  it('hands every engine the same model, compiled and run once by the page', async () => {
    const a = await readyChain(() => {});
    const b = await readyChain(() => {});
    const [first, second] = engines.map((e) => e.options?.processorOptions?.wasm);
    expect(first).toBeInstanceOf(WebAssembly.Module);
    expect(second).toBe(first);
    a.close();
    b.close();
  });

  it('fails a ready engine without statistics for 1.5 s as heartbeat, back on the bypass', async () => {
    const events: ChainEvent[] = [];
    const chain = await readyChain((e) => events.push(e));
    const bypass = (chain as unknown as { bypass: Node }).bypass;
    for (let i = 0; i < 6; i++) {
      engines[0]!.stats();
      await vi.advanceTimersByTimeAsync(250);
    }
    expect(chain.state).toBe('ready');
    await vi.advanceTimersByTimeAsync(1750);
    expect(chain.state).toBe('failed');
    expect(events.at(-1)).toMatchObject({ type: 'engine', state: 'failed', reason: 'heartbeat' });
    expect(bypass.gain.ramps.at(-1)).toBe(1);
    await vi.advanceTimersByTimeAsync(100);
    expect(engines[0]!.posted).toEqual([{ t: 'destroy' }]);
    chain.close();
  });

  it('a context that stays suspended is resumed, then stalls the chain and fails the engine as suspended', async () => {
    const events: ChainEvent[] = [];
    const chain = await readyChain((e) => events.push(e));
    const ctx = contexts[0]!;
    ctx.state = 'suspended';
    await vi.advanceTimersByTimeAsync(1500);
    expect(chain.stalled).toBe(false);
    expect(ctx.resumed).toBeGreaterThan(0);
    await vi.advanceTimersByTimeAsync(500);
    expect(chain.stalled).toBe(true);
    expect(events.some((e) => e.type === 'engine' && e.reason === 'suspended')).toBe(true);
    expect(events.at(-1)).toEqual({ type: 'stalled' });
    chain.close();
  });

  it('a frozen page restarts the watchdog instead of failing the engine', async () => {
    const chain = await readyChain(() => {});
    engines[0]!.stats();
    // the page did not run for 5 s: no timer fired in between
    vi.setSystemTime(Date.now() + 5000);
    await vi.advanceTimersByTimeAsync(250);
    expect(chain.state).toBe('ready');
    chain.close();
  });

  it('a load that finishes after the engine was turned off is destroyed at once', async () => {
    const chain = new MicChain({} as MediaStreamTrack, strong, () => {});
    chain.update({ ...strong, engine: 'none' });
    await vi.advanceTimersByTimeAsync(50);
    await vi.waitFor(() => expect(engines[0]?.posted).toEqual([{ t: 'destroy' }]));
    expect(chain.state).toBe(null);
    chain.close();
  });

  it('a preset change builds a new branch and fades the old one out', async () => {
    const chain = new MicChain({} as MediaStreamTrack, { ...strong, engine: 'none' }, () => {});
    const before = (chain as unknown as { branch: { output: Node } }).branch.output;
    chain.update({ ...strong, engine: 'none', preset: 'studio' });
    const after = (chain as unknown as { branch: { output: Node; nodes: Node[] } }).branch;
    expect(before.gain.ramps).toEqual([0]);
    expect(after.output.gain.ramps).toEqual([1]);
    // filters, compressor, make-up, limiter between the branch's two gains
    expect(after.nodes).toHaveLength(2 + 3 + 1 + 1 + 1);
    expect(chain.latencyMs).toBe(6);
    chain.close();
  });
});
