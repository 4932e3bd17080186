// @vitest-environment node
// The worklets run here as the browser runs them: the same scripts over the
// real model, with a stand-in for the audio worklet scope.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { createHash, webcrypto } from 'node:crypto';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { verifiedModel } from '../chain';

const here = path.dirname(new URL(import.meta.url).pathname);
const MODEL = readFileSync(path.resolve(here, '../../../../node_modules/@shiguredo/rnnoise-wasm/dist/rnnoise_simd.wasm'));
const RATE = 48_000;
const Q = 128;

type Msg = Record<string, unknown> & { t: string };
interface Proc {
  port: { posted: Msg[]; onmessage: ((e: { data: unknown }) => void) | null };
  process(inputs: Float32Array[][], outputs: Float32Array[][]): boolean;
}

const g = globalThis as unknown as { currentFrame?: number };

function load(file: string, name: string, options: unknown = {}): Proc {
  const registered: Record<string, new (o: unknown) => Proc> = {};
  class AudioWorkletProcessor {
    port = { posted: [] as Msg[], onmessage: null as ((e: { data: unknown }) => void) | null, postMessage(m: Msg) { this.posted.push(m); } };
  }
  const src = readFileSync(path.join(here, file), 'utf8');
  new Function('AudioWorkletProcessor', 'registerProcessor', 'sampleRate', src)(AudioWorkletProcessor, (n: string, c: new (o: unknown) => Proc) => (registered[n] = c), RATE);
  return new registered[name]!(options);
}

const send = (p: Proc, data: unknown) => p.port.onmessage?.({ data });

async function engine(strength: number, wasm: BufferSource | WebAssembly.Module = MODEL): Promise<Proc> {
  const p = load('rnnoise.worklet.js', 'brindle-rnnoise', { processorOptions: { wasm, strength } });
  await vi.waitFor(() => expect(p.port.posted.map((m) => m.t)).toContain('ready'));
  return p;
}

// Runs the signal through in render quanta and answers the output.
function run(p: Proc, signal: Float32Array, startFrame = 0): Float32Array {
  const out = new Float32Array(signal.length);
  for (let at = 0; at < signal.length; at += Q) {
    g.currentFrame = startFrame + at;
    const o = new Float32Array(Q);
    const x = new Float32Array(Q);
    x.set(signal.subarray(at, at + Q));
    p.process([[x]], [[o]]);
    out.set(o.subarray(0, Math.min(Q, signal.length - at)), at);
  }
  return out;
}

function noise(n: number, seed = 1, amp = 0.3): Float32Array {
  let s = seed;
  const out = new Float32Array(n);
  for (let i = 0; i < n; i++) {
    s = (s * 1103515245 + 12345) >>> 0;
    out[i] = ((s / 2 ** 32) * 2 - 1) * amp;
  }
  return out;
}

afterEach(() => {
  delete g.currentFrame;
  vi.restoreAllMocks();
});

describe('brindle-rnnoise', () => {
  it('refuses a model whose frame size is not 480', async () => {
    const real = WebAssembly.instantiate.bind(WebAssembly);
    vi.spyOn(WebAssembly, 'instantiate').mockImplementation((async (module: WebAssembly.Module, imports?: WebAssembly.Imports) => {
      const r = await real(module, imports);
      return { exports: { ...r.exports, rnnoise_get_frame_size: () => 512 } };
    }) as unknown as typeof WebAssembly.instantiate);
    const p = load('rnnoise.worklet.js', 'brindle-rnnoise', { processorOptions: { wasm: MODEL, strength: 100 } });
    await vi.waitFor(() => expect(p.port.posted).toHaveLength(1));
    expect(p.port.posted[0]).toEqual({ t: 'error', message: 'rnnoise: frame size 512, expected 480' });
  });

  it('reports a model that does not compile, within 200 characters', async () => {
    const p = load('rnnoise.worklet.js', 'brindle-rnnoise', { processorOptions: { wasm: new Uint8Array(MODEL.length).fill(7), strength: 100 } });
    await vi.waitFor(() => expect(p.port.posted).toHaveLength(1));
    const m = p.port.posted[0]!;
    expect(m.t).toBe('error');
    expect((m.message as string).length).toBeLessThanOrEqual(200);
  });

  // the page hands over the model it compiled and ran once; the bytes still work
  it.each([
    ['its bytes', () => MODEL],
    ['the compiled model', () => new WebAssembly.Module(MODEL)],
  ])('given %s, at strength 0 is the input 928 samples later, sample for sample', async (_, wasm) => {
    const p = await engine(0, wasm());
    const input = noise(RATE);
    input[5000] = 0.9;
    const out = run(p, input);
    expect(Array.from(out.slice(0, 928)).every((v) => v === 0)).toBe(true);
    for (let i = 0; i + 928 < input.length; i++) if (out[i + 928] !== input[i]) throw new Error(`sample ${i}: ${out[i + 928]} ≠ ${input[i]}`);
  });

  it('at 50 % mixes half the previous dry frame into half the denoised one', async () => {
    const full = await engine(100);
    const half = await engine(0);
    send(half, { t: 'strength', v: 50 });
    const input = noise(RATE / 2, 7);
    const a = run(full, input);
    const b = run(half, input);
    let worst = 0;
    for (let i = 928; i < input.length; i++) worst = Math.max(worst, Math.abs(b[i]! - (0.5 * a[i]! + 0.5 * input[i - 928]!)));
    expect(worst).toBeLessThan(1e-6);
    // and the model did change the sound
    let diff = 0;
    for (let i = 928; i < input.length; i++) diff += Math.abs(a[i]! - input[i - 928]!);
    expect(diff).toBeGreaterThan(1);
  });

  it('skips the model after more than nine zero quanta, and posts statistics every 500 ms of audio', async () => {
    const p = await engine(100);
    run(p, new Float32Array(RATE * 2));
    const stats = p.port.posted.filter((m) => m.t === 'stats');
    expect(stats).toHaveLength(3);
    for (const s of stats) expect(s.audioMs).toBeCloseTo(501.33, 1);
    const frames = stats.reduce((n, s) => n + (s.frames as number), 0);
    const skipped = stats.reduce((n, s) => n + (s.skipped as number), 0);
    expect(frames).toBe(2);
    expect(skipped).toBe(148);
    expect(stats[0]).toMatchObject({ underruns: 0, clock: 'performance' });
  });

  // the quanta's currentFrame values, in units of a quantum
  it.each([
    { name: 'a quantum late once the renderer runs', frames: [0, 1, 4], underruns: 1 },
    { name: 'two late quanta', frames: [0, 1, 2, 6, 7, 9], underruns: 2 },
    { name: 'the wait after the first quantum, while the device starts', frames: [0, 40], underruns: 0 },
    { name: 'a late quantum after that wait', frames: [0, 40, 41, 45], underruns: 1 },
  ])('underruns: $name', async ({ frames, underruns }) => {
    const p = await engine(100);
    const o = new Float32Array(Q);
    const x = noise(Q);
    for (const f of frames) {
      g.currentFrame = f * Q;
      p.process([[x]], [[o]]);
    }
    run(p, noise(RATE / 2), (frames.at(-1)! + 1) * Q);
    const s = p.port.posted.find((m) => m.t === 'stats')!;
    expect(s.underruns).toBe(underruns);
  });

  it('stops once destroyed', async () => {
    const p = await engine(100);
    send(p, { t: 'destroy' });
    expect(p.process([[new Float32Array(Q)]], [[new Float32Array(Q)]])).toBe(false);
  });
});

describe('brindle-tap', () => {
  it('passes the sound on and delivers the take in tenth-of-a-second chunks', () => {
    const p = load('tap.worklet.js', 'brindle-tap');
    const input = noise(Q * 80, 3);
    send(p, { t: 'record', frames: 9700 });
    const out = run(p, input);
    expect(out).toEqual(input);
    const chunks = p.port.posted.filter((m) => m.t === 'chunk').map((m) => m.data as Float32Array);
    expect(chunks.map((c) => c.length)).toEqual([4800, 4800, 100]);
    const joined = new Float32Array(9700);
    let at = 0;
    for (const c of chunks) {
      joined.set(c, at);
      at += c.length;
    }
    expect(joined).toEqual(input.slice(0, 9700));
    expect(p.port.posted.at(-1)).toEqual({ t: 'done', frames: 9700 });
  });

  it('ends a take early on stop, with what it has', () => {
    const p = load('tap.worklet.js', 'brindle-tap');
    send(p, { t: 'record', frames: RATE * 5 });
    run(p, noise(Q * 10));
    send(p, { t: 'stop' });
    expect(p.port.posted.map((m) => m.t)).toEqual(['chunk', 'done']);
    expect(p.port.posted.at(-1)).toEqual({ t: 'done', frames: Q * 10 });
  });
});

describe('the model check', () => {
  const model = MODEL;
  const sha = createHash('sha256').update(model).digest('hex');
  const bytes = (b: Buffer) => b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength) as ArrayBuffer;

  it('takes the packaged model and the hash the build records', async () => {
    expect(sha).toBe('378fd17c294db15ee4e818ba5ef072242a21c8ad7445b483f7f46d7dc4f2c253');
    await expect(verifiedModel(bytes(model), sha, webcrypto.subtle as SubtleCrypto)).resolves.toHaveProperty('byteLength', 157_234);
  });

  it('refuses one changed byte, and a browser without a digest, as hash failures', async () => {
    const altered = Buffer.from(model);
    altered[1000] = altered[1000]! ^ 1;
    await expect(verifiedModel(bytes(altered), sha, webcrypto.subtle as SubtleCrypto)).rejects.toMatchObject({ reason: 'hash' });
    await expect(verifiedModel(bytes(model), sha, {} as SubtleCrypto)).rejects.toMatchObject({ reason: 'hash' });
  });
});
