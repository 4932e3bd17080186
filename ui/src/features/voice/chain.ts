// The microphone chain on one 48 kHz audio context: input gain, the noise
// engine beside a bypass, the preset branch, a mono destination whose track
// is what gets sent. Every change cross-fades; a broken engine falls back to
// the bypass at once, so the sound is never cut by it.
import { dbToGain, limiterCurve, PRESETS, CHAIN_RATE, chainLatencyMs, type EngineStats, type ProcessingSpec } from './processing';
import { NOISE_ASSETS } from './noiseAssets';
import { peakOf } from './gate';

export type EngineFailure = 'load' | 'hash' | 'heartbeat' | 'suspended';
export type EngineState = 'loading' | 'ready' | 'failed';

export class EngineError extends Error {
  override readonly name = 'EngineError';
  constructor(
    readonly reason: EngineFailure,
    message: string,
  ) {
    super(message);
  }
}

const FADE_S = 0.02;
// a replaced node is let go once its fade is surely over
const RELEASE_MS = 80;
const GLIDE_S = 0.01;
const READY_MS = 4000;
const WATCHDOG_MS = 250;
// longer than this between checks: the page was frozen, not the audio
const FROZEN_MS = 1000;
const HEARTBEAT_MS = 1500;
const SUSPENDED_MS = 1500;
const MEASURE_SIZE = 2048;
// about 85 ms at 48 kHz, the span a sender's statistics take their level over
const SENT_SIZE = 4096;
const MEASURE_FLOOR_DB = -75;
const REMOVED_MAX_DB = 60;

// ---- engine loading: the model once per page, the worklet once per context

let modelBytes: Promise<ArrayBuffer> | null = null;
// Each context loads each worklet module once (the engine and the mic test's tap share the chain's context).
const modules = new WeakMap<BaseAudioContext, Map<string, Promise<void>>>();

const hex = (b: ArrayBuffer) => [...new Uint8Array(b)].map((x) => x.toString(16).padStart(2, '0')).join('');

export async function verifiedModel(bytes: ArrayBuffer, expected: string, subtle: SubtleCrypto | undefined = globalThis.crypto?.subtle): Promise<ArrayBuffer> {
  if (!subtle || typeof subtle.digest !== 'function') throw new EngineError('hash', 'rnnoise: no digest in this browser');
  const got = hex(await subtle.digest('SHA-256', bytes));
  if (got !== expected) throw new EngineError('hash', 'rnnoise: the model file does not match');
  return bytes;
}

function model(): Promise<ArrayBuffer> {
  modelBytes ??= fetch(NOISE_ASSETS.model)
    .then((r) => {
      if (!r.ok) throw new EngineError('load', `rnnoise: model answered ${r.status}`);
      return r.arrayBuffer();
    })
    .then((b) => verifiedModel(b, NOISE_ASSETS.sha256))
    .catch((e: unknown) => {
      modelBytes = null; // a failed fetch may be made again
      throw e instanceof EngineError ? e : new EngineError('load', `rnnoise: ${String((e as Error)?.message ?? e)}`);
    });
  return modelBytes;
}

// The model compiled once per page and run here on a few frames: the engine
// compiles its functions as they are first called, and that first run, done
// on a context's rendering thread, made its first quanta late. The compiled
// code is shared with every context the module is handed to.
let compiled: Promise<WebAssembly.Module> | null = null;

function warmUp(module: WebAssembly.Module): void {
  let memory: WebAssembly.Memory | null = null;
  const env = {
    emscripten_memcpy_big: (dest: number, src: number, num: number) => {
      new Uint8Array(memory!.buffer).copyWithin(dest, src, src + num);
    },
    emscripten_resize_heap: () => 0,
    __assert_fail: () => {
      throw new Error('rnnoise: assertion failed');
    },
  };
  const x = new WebAssembly.Instance(module, { env }).exports as Record<string, unknown>;
  memory = x.memory as WebAssembly.Memory;
  const fn = (name: string) => x[name] as (...a: number[]) => number;
  if (typeof x.__wasm_call_ctors === 'function') fn('__wasm_call_ctors')();
  if (typeof x.emscripten_stack_init === 'function') fn('emscripten_stack_init')();
  const size = fn('rnnoise_get_frame_size')();
  if (size !== 480) throw new Error(`rnnoise: frame size ${size}, expected 480`);
  const state = fn('rnnoise_create')(0);
  const at = fn('malloc')(size * 4);
  if (!state || !at) throw new Error('rnnoise: out of memory');
  const heap = new Float32Array(memory.buffer, at, size);
  let seed = 1;
  // enough frames for the optimised code to be ready before the first real one
  for (let f = 0; f < 24; f++) {
    for (let i = 0; i < size; i++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      heap[i] = (seed / 2 ** 32 - 0.5) * 2000 + 8000 * Math.sin((2 * Math.PI * 220 * (f * size + i)) / 48_000);
    }
    fn('rnnoise_process_frame')(state, at, at);
  }
  fn('rnnoise_destroy')(state);
  fn('free')(at);
}

function compiledModel(): Promise<WebAssembly.Module> {
  compiled ??= model()
    .then(async (bytes) => {
      const module = await WebAssembly.compile(bytes);
      warmUp(module);
      return module;
    })
    .catch((e: unknown) => {
      compiled = null;
      throw e instanceof EngineError ? e : new EngineError('load', `rnnoise: ${String((e as Error)?.message ?? e)}`.slice(0, 200));
    });
  return compiled;
}

export function addWorklet(ctx: BaseAudioContext, url: string): Promise<void> {
  let loaded = modules.get(ctx);
  if (!loaded) modules.set(ctx, (loaded = new Map()));
  let p = loaded.get(url);
  if (!p) {
    p = ctx.audioWorklet.addModule(url).catch((e: unknown) => {
      loaded.delete(url);
      throw new EngineError('load', `worklet: ${String((e as Error)?.message ?? e)}`);
    });
    loaded.set(url, p);
  }
  return p;
}

async function loadEngine(ctx: AudioContext, strength: number): Promise<AudioWorkletNode> {
  const [module] = await Promise.all([compiledModel(), addWorklet(ctx, NOISE_ASSETS.rnnoiseWorklet)]);
  const node = new AudioWorkletNode(ctx, 'brindle-rnnoise', {
    numberOfInputs: 1,
    numberOfOutputs: 1,
    channelCount: 1,
    channelCountMode: 'explicit',
    outputChannelCount: [1],
    processorOptions: { wasm: module, strength },
  });
  await new Promise<void>((resolve, reject) => {
    const timer = setTimeout(() => reject(new EngineError('load', 'rnnoise: no ready message')), READY_MS);
    node.port.onmessage = (e: MessageEvent) => {
      const m = e.data as { t?: string; message?: string };
      if (m?.t === 'ready') {
        clearTimeout(timer);
        resolve();
      } else if (m?.t === 'error') {
        clearTimeout(timer);
        reject(new EngineError('load', String(m.message ?? 'rnnoise failed').slice(0, 200)));
      }
    };
  }).catch((e: unknown) => {
    node.port.postMessage({ t: 'destroy' });
    node.disconnect();
    throw e;
  });
  return node;
}

// ---- the chain

export type ChainEvent = { type: 'engine'; state: EngineState; reason?: EngineFailure; message?: string } | { type: 'stats'; stats: EngineStats } | { type: 'stalled' };

interface Branch {
  input: GainNode;
  output: GainNode;
  nodes: AudioNode[];
}

function ramp(p: AudioParam, to: number, ctx: BaseAudioContext, seconds = FADE_S): void {
  const t = ctx.currentTime;
  p.cancelScheduledValues(t);
  p.setValueAtTime(p.value, t);
  p.linearRampToValueAtTime(to, t + seconds);
}

function buildBranch(ctx: AudioContext, preset: ProcessingSpec['preset']): Branch {
  const spec = PRESETS[preset];
  const input = ctx.createGain();
  const output = ctx.createGain();
  output.gain.value = 0;
  const nodes: AudioNode[] = [input, output];
  let at: AudioNode = input;
  for (const f of spec.filters) {
    const b = ctx.createBiquadFilter();
    b.type = f.type;
    b.frequency.value = f.frequency;
    if (f.Q !== undefined) b.Q.value = f.Q;
    if (f.gain !== undefined) b.gain.value = f.gain;
    at.connect(b);
    at = b;
    nodes.push(b);
  }
  if (spec.compressor) {
    const c = ctx.createDynamicsCompressor();
    c.threshold.value = spec.compressor.threshold;
    c.knee.value = spec.compressor.knee;
    c.ratio.value = spec.compressor.ratio;
    c.attack.value = spec.compressor.attack;
    c.release.value = spec.compressor.release;
    at.connect(c);
    at = c;
    nodes.push(c);
  }
  const makeup = ctx.createGain();
  makeup.gain.value = dbToGain(spec.makeupDb);
  at.connect(makeup);
  at = makeup;
  nodes.push(makeup);
  if (spec.limiter) {
    const w = ctx.createWaveShaper();
    w.curve = limiterCurve();
    w.oversample = 'none';
    at.connect(w);
    at = w;
    nodes.push(w);
  }
  at.connect(output);
  return { input, output, nodes };
}

function release(nodes: AudioNode[]): void {
  setTimeout(() => {
    for (const n of nodes) n.disconnect();
  }, RELEASE_MS);
}

function rmsDb(a: AnalyserNode, buf: Float32Array<ArrayBuffer>): number {
  a.getFloatTimeDomainData(buf);
  let sum = 0;
  for (let i = 0; i < buf.length; i++) sum += buf[i]! * buf[i]!;
  const rms = Math.sqrt(sum / buf.length);
  return rms > 0 ? 20 * Math.log10(rms) : -Infinity;
}

type SinkOptions = AudioContextOptions & { sinkId?: string | { type: 'none' } };

export class MicChain {
  readonly ctx: AudioContext;
  readonly processedTrack: MediaStreamTrack;
  private source: MediaStreamAudioSourceNode;
  private readonly inputGain: GainNode;
  private readonly bypass: GainNode;
  private readonly mix: GainNode;
  private readonly destination: MediaStreamAudioDestinationNode;
  private branch: Branch;
  private engine: { node: AudioWorkletNode; gain: GainNode } | null = null;
  private engineGen = 0;
  private spec: ProcessingSpec;
  private engineState: EngineState | null = null;
  private closed = false;
  private watchdog: ReturnType<typeof setInterval>;
  private lastCheck = Date.now();
  private lastStats = Date.now();
  private notRunningSince: number | null = null;
  stalled = false;
  private before: AnalyserNode;
  private after: AnalyserNode | null = null;
  private removed = 0;
  private readonly buf = new Float32Array(MEASURE_SIZE);
  private readonly sent: AnalyserNode;
  private readonly sentBuf = new Float32Array(SENT_SIZE);

  constructor(
    track: MediaStreamTrack,
    spec: ProcessingSpec,
    private readonly onEvent: (e: ChainEvent) => void = () => {},
  ) {
    let ctx: AudioContext;
    try {
      ctx = new AudioContext({ sampleRate: CHAIN_RATE, latencyHint: 'interactive', sinkId: { type: 'none' } } as SinkOptions);
    } catch {
      ctx = new AudioContext({ sampleRate: CHAIN_RATE, latencyHint: 'interactive' });
    }
    this.ctx = ctx;
    this.spec = spec;
    this.source = ctx.createMediaStreamSource(new MediaStream([track]));
    this.inputGain = ctx.createGain();
    this.inputGain.gain.value = spec.gainPct / 100;
    this.bypass = ctx.createGain();
    this.mix = ctx.createGain();
    this.destination = ctx.createMediaStreamDestination();
    this.destination.channelCount = 1;
    this.before = ctx.createAnalyser();
    this.before.fftSize = MEASURE_SIZE;
    this.source.connect(this.inputGain);
    this.inputGain.connect(this.bypass).connect(this.mix);
    this.inputGain.connect(this.before);
    this.branch = buildBranch(ctx, spec.preset);
    this.branch.output.gain.value = 1;
    this.mix.connect(this.branch.input);
    this.branch.output.connect(this.destination);
    this.sent = ctx.createAnalyser();
    this.sent.fftSize = SENT_SIZE;
    this.branch.output.connect(this.sent);
    this.processedTrack = this.destination.stream.getAudioTracks()[0]!;
    this.watchdog = setInterval(() => this.check(), WATCHDOG_MS);
    if (spec.engine !== 'none') void this.startEngine();
  }

  get state(): EngineState | null {
    return this.engineState;
  }

  get latencyMs(): number {
    return chainLatencyMs(this.spec, this.engineState === 'ready');
  }

  // Resolves when the engine is ready (or when there is none); rejects with its failure.
  whenReady(ms: number): Promise<void> {
    if (this.spec.engine === 'none' || this.engineState === 'ready') return Promise.resolve();
    if (this.engineState === 'failed') return Promise.reject(new EngineError('load', 'the noise engine failed'));
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        off();
        reject(new EngineError('load', 'the noise engine did not start in time'));
      }, ms);
      const prev = this.waiters;
      const off = () => (this.waiters = prev);
      this.waiters = (s, reason) => {
        prev(s, reason);
        if (s === 'loading') return;
        clearTimeout(timer);
        off();
        if (s === 'ready') resolve();
        else reject(new EngineError(reason ?? 'load', 'the noise engine failed'));
      };
    });
  }

  private waiters: (s: EngineState, reason?: EngineFailure) => void = () => {};

  private setEngineState(s: EngineState, reason?: EngineFailure, message?: string): void {
    this.engineState = s;
    this.waiters(s, reason);
    this.onEvent({ type: 'engine', state: s, ...(reason ? { reason } : {}), ...(message ? { message } : {}) });
  }

  private async startEngine(): Promise<void> {
    const gen = ++this.engineGen;
    this.setEngineState('loading');
    let node: AudioWorkletNode;
    try {
      node = await loadEngine(this.ctx, this.spec.strength);
    } catch (e) {
      if (gen !== this.engineGen || this.closed) return;
      const reason = e instanceof EngineError ? e.reason : 'load';
      this.setEngineState('failed', reason, String((e as Error)?.message ?? e));
      return;
    }
    if (gen !== this.engineGen || this.closed || this.spec.engine === 'none') {
      // a newer configuration or a close came first
      node.port.postMessage({ t: 'destroy' });
      node.disconnect();
      return;
    }
    const gain = this.ctx.createGain();
    gain.gain.value = 0;
    this.inputGain.connect(node).connect(gain).connect(this.mix);
    this.after = this.ctx.createAnalyser();
    this.after.fftSize = MEASURE_SIZE;
    node.connect(this.after);
    node.port.onmessage = (e: MessageEvent) => this.onEngineMessage(gen, e.data);
    const old = this.engine;
    this.engine = { node, gain };
    this.lastStats = Date.now();
    ramp(gain.gain, 1, this.ctx);
    ramp(this.bypass.gain, 0, this.ctx);
    if (old) this.dropEngine(old);
    this.setEngineState('ready');
  }

  private onEngineMessage(gen: number, m: unknown): void {
    if (gen !== this.engineGen || !m || typeof m !== 'object') return;
    const msg = m as Record<string, unknown>;
    if (msg.t === 'stats') {
      this.lastStats = Date.now();
      this.onEvent({ type: 'stats', stats: { busyMs: Number(msg.busyMs) || 0, audioMs: Number(msg.audioMs) || 0, wallMs: Number(msg.wallMs) || 0 } });
    } else if (msg.t === 'error') this.failEngine('load', String(msg.message ?? ''));
  }

  private dropEngine(e: { node: AudioWorkletNode; gain: GainNode }): void {
    ramp(e.gain.gain, 0, this.ctx);
    setTimeout(() => {
      e.node.port.postMessage({ t: 'destroy' });
      // the input gain still feeds it: cut that too, or the graph keeps
      // pulling the dead engine (and holding it) for the rest of the call
      this.inputGain.disconnect(e.node);
      e.node.disconnect();
      e.gain.disconnect();
    }, RELEASE_MS);
  }

  private failEngine(reason: EngineFailure, message: string): void {
    ++this.engineGen;
    ramp(this.bypass.gain, 1, this.ctx);
    if (this.engine) this.dropEngine(this.engine);
    this.engine = null;
    this.after = null;
    this.setEngineState('failed', reason, message);
  }

  update(spec: ProcessingSpec): void {
    if (this.closed) return;
    const prev = this.spec;
    this.spec = spec;
    if (spec.gainPct !== prev.gainPct) ramp(this.inputGain.gain, spec.gainPct / 100, this.ctx, GLIDE_S);
    if (spec.preset !== prev.preset) {
      const old = this.branch;
      const next = buildBranch(this.ctx, spec.preset);
      this.mix.connect(next.input);
      next.output.connect(this.destination);
      next.output.connect(this.sent);
      ramp(next.output.gain, 1, this.ctx);
      ramp(old.output.gain, 0, this.ctx);
      this.branch = next;
      release(old.nodes);
    }
    if (spec.engine === 'none' && prev.engine !== 'none') {
      ++this.engineGen;
      ramp(this.bypass.gain, 1, this.ctx);
      if (this.engine) this.dropEngine(this.engine);
      this.engine = null;
      this.after = null;
      this.engineState = null;
    } else if (spec.engine !== 'none' && (prev.engine === 'none' || this.engineState === 'failed')) void this.startEngine();
    else if (spec.strength !== prev.strength) this.engine?.node.port.postMessage({ t: 'strength', v: spec.strength });
  }

  // Pass-through: no engine, no preset, no gain change.
  passThrough(): void {
    this.update({ engine: 'none', strength: this.spec.strength, preset: 'none', gainPct: 100 });
  }

  setInput(track: MediaStreamTrack): void {
    if (this.closed) return;
    const old = this.source;
    this.source = this.ctx.createMediaStreamSource(new MediaStream([track]));
    this.source.connect(this.inputGain);
    old.disconnect();
  }

  private check(): void {
    const now = Date.now();
    if (now - this.lastCheck > FROZEN_MS) {
      this.lastStats = now;
      this.notRunningSince = null;
    }
    this.lastCheck = now;
    if (this.ctx.state === 'running') {
      this.notRunningSince = null;
      if (this.engineState === 'ready' && now - this.lastStats > HEARTBEAT_MS) this.failEngine('heartbeat', 'rnnoise: no statistics');
      return;
    }
    void this.ctx.resume().catch(() => {});
    this.notRunningSince ??= now;
    if (now - this.notRunningSince > SUSPENDED_MS && !this.stalled) {
      this.stalled = true;
      if (this.engineState === 'ready' || this.engineState === 'loading') this.failEngine('suspended', 'the audio context does not run');
      this.onEvent({ type: 'stalled' });
    }
  }

  // The noise removed by the engine in dB, smoothed; null without a ready engine.
  noiseRemoved(): number | null {
    if (this.engineState !== 'ready' || !this.after) return null;
    const pre = rmsDb(this.before, this.buf);
    if (pre < MEASURE_FLOOR_DB) return this.removed;
    const post = rmsDb(this.after, this.buf);
    const diff = Math.max(0, Math.min(REMOVED_MAX_DB, pre - (Number.isFinite(post) ? post : pre - REMOVED_MAX_DB)));
    this.removed = smoothRemoved(this.removed, diff);
    return this.removed;
  }

  // The peak (0 to 1) of the last 85 ms of what is sent, read from the
  // graph itself; null while the context does not run.
  sentPeak(): number | null {
    if (this.closed || this.ctx.state !== 'running') return null;
    this.sent.getFloatTimeDomainData(this.sentBuf);
    return peakOf(this.sentBuf);
  }

  // The level the meter shows: the peak of the processed sound.
  meterNode(): AudioNode {
    return this.branch.output;
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    ++this.engineGen;
    clearInterval(this.watchdog);
    if (this.engine) {
      this.engine.node.port.postMessage({ t: 'destroy' });
      this.engine.node.disconnect();
    }
    this.engine = null;
    this.source.disconnect();
    for (const t of this.destination.stream.getTracks()) t.stop();
    void this.ctx.close().catch(() => {});
  }
}

// Rises fast, falls slowly, so a pause in speech does not read as no effect.
export function smoothRemoved(old: number, next: number): number {
  return next > old ? 0.5 * old + 0.5 * next : 0.9 * old + 0.1 * next;
}
