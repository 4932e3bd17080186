// The noise worklet's cost per 480-sample frame beside the same model in a
// bare Node loop over the same samples: node bench/mic_chain/run.mjs [seconds]
// Prints both costs, their ratio, and the worklet's busy time over audio time.
// The two run in alternating rounds and each keeps its best round, so that a
// shared machine's load swings weigh on both alike.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.resolve(here, '../../ui');
const MODEL = readFileSync(path.join(ui, 'node_modules/@shiguredo/rnnoise-wasm/dist/rnnoise_simd.wasm'));
const WORKLET = readFileSync(path.join(ui, 'src/features/voice/worklets/rnnoise.worklet.js'), 'utf8');
const RATE = 48_000;
const FRAME = 480;
const Q = 128;
const seconds = Number(process.argv[2] ?? 60);

// speech-like: a voiced tone with a slow envelope, under broadband noise
function signal(n) {
  const out = new Float32Array(n);
  let s = 12345;
  for (let i = 0; i < n; i++) {
    s = (s * 1103515245 + 12345) >>> 0;
    const noise = ((s / 2 ** 32) * 2 - 1) * 0.05;
    const env = 0.5 + 0.5 * Math.sin((2 * Math.PI * i) / RATE);
    out[i] = noise + env * 0.3 * Math.sin((2 * Math.PI * 220 * i) / RATE);
  }
  return out;
}

async function bare(input) {
  let memory;
  const env = {
    emscripten_memcpy_big: (d, s, n) => {
      new Uint8Array(memory.buffer).copyWithin(d, s, s + n);
    },
    emscripten_resize_heap: () => 0,
    __assert_fail: () => {
      throw new Error('assert');
    },
  };
  const { instance } = await WebAssembly.instantiate(MODEL, { env });
  const x = instance.exports;
  memory = x.memory;
  x.__wasm_call_ctors();
  x.emscripten_stack_init();
  const st = x.rnnoise_create(0);
  const inp = x.malloc(FRAME * 4);
  const out = x.malloc(FRAME * 4);
  const frames = Math.floor(input.length / FRAME);
  const t0 = performance.now();
  for (let f = 0; f < frames; f++) {
    const h = new Float32Array(memory.buffer);
    for (let i = 0; i < FRAME; i++) h[(inp >> 2) + i] = input[f * FRAME + i] * 32767;
    x.rnnoise_process_frame(st, out, inp);
    const o = new Float32Array(memory.buffer);
    let sink = 0;
    for (let i = 0; i < FRAME; i++) sink += o[(out >> 2) + i];
    if (sink === Infinity) console.log('');
  }
  return { frames, ms: performance.now() - t0 };
}

async function worklet(input) {
  const registered = {};
  class AudioWorkletProcessor {
    port = { posted: [], onmessage: null, postMessage(m) { this.posted.push(m); } };
  }
  new Function('AudioWorkletProcessor', 'registerProcessor', 'sampleRate', WORKLET)(AudioWorkletProcessor, (n, c) => (registered[n] = c), RATE);
  const p = new registered['brindle-rnnoise']({ processorOptions: { wasm: MODEL, strength: 100 } });
  while (!p.port.posted.some((m) => m.t === 'ready')) await new Promise((r) => setTimeout(r, 5));
  const o = new Float32Array(Q);
  const t0 = performance.now();
  for (let at = 0; at + Q <= input.length; at += Q) {
    globalThis.currentFrame = at;
    p.process([[input.subarray(at, at + Q)]], [[o]]);
  }
  const ms = performance.now() - t0;
  const stats = p.port.posted.filter((m) => m.t === 'stats');
  const busy = stats.reduce((n, s) => n + s.busyMs, 0);
  const audio = stats.reduce((n, s) => n + s.audioMs, 0);
  const frames = stats.reduce((n, s) => n + s.frames, 0);
  const underruns = stats.reduce((n, s) => n + s.underruns, 0);
  return { frames: Math.floor(input.length / FRAME), ms, busyPerAudio: busy / audio, modelFrames: frames, underruns };
}

const ROUNDS = 6;
const input = signal(Math.round((RATE * seconds) / ROUNDS));
// one warm-up pass each, so both run on optimised code
await bare(input.subarray(0, RATE * 2));
await worklet(input.subarray(0, RATE * 2));
let perB = Infinity;
let perW = Infinity;
let w = null;
let frames = 0;
for (let r = 0; r < ROUNDS; r++) {
  const b = await bare(input);
  const x = await worklet(input);
  frames += b.frames;
  perB = Math.min(perB, (b.ms / b.frames) * 1000);
  const pw = (x.ms / x.frames) * 1000;
  if (pw < perW) {
    perW = pw;
    w = x;
  }
}
console.log(`audio: ${seconds} s in ${ROUNDS} rounds each, ${frames} frames of ${FRAME} samples`);
console.log(`bare model loop: ${perB.toFixed(1)} µs/frame`);
console.log(`brindle-rnnoise: ${perW.toFixed(1)} µs/frame (quanta of ${Q}, ring, mix, statistics)`);
console.log(`ratio: ${(perW / perB).toFixed(3)} (target ≤ 1.3)`);
console.log(`worklet busy/audio: ${w.busyPerAudio.toFixed(4)} (one chain, one core; target ≤ 0.1)`);
console.log(`underruns: ${w.underruns}`);
