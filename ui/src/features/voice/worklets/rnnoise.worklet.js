// brindle-rnnoise: RNNoise on the audio rendering thread. 128-sample render
// quanta are cut into the model's 480-sample frames through a ring that
// starts with 448 samples of silence, so the output lags by a fixed 928
// samples and never runs dry in normal use.
const FRAME = 480;
const QUANTUM = 128;
const LEAD_IN = 448;
// smallest power of two of at least lead-in + two frames + 1024
const RING = 4096;
// this many all-zero quanta in a row are passed as silence without the model
const ZERO_RUN = 9;
const STATS_MS = 500;
const MAX_MESSAGE = 200;
const PCM = 32767;

const clock = typeof performance === 'object' && typeof performance.now === 'function' ? () => performance.now() : () => Date.now();
const clockName = typeof performance === 'object' && typeof performance.now === 'function' ? 'performance' : 'date';

class RnnoiseProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const o = (options && options.processorOptions) || {};
    this.strength = clampStrength(o.strength);
    this.ready = false;
    this.dead = false;
    this.inFrame = new Float32Array(FRAME);
    this.inFill = 0;
    this.prevIn = new Float32Array(FRAME);
    this.ring = new Float32Array(RING);
    this.readAt = 0;
    this.writeAt = LEAD_IN;
    this.zeroQuanta = 0;
    this.frameQuiet = true;
    this.stats = { frames: 0, busyMs: 0, audioSamples: 0, skipped: 0, underruns: 0, wallAt: clock() };
    this.lastFrame = null;
    this.steady = false;
    this.port.onmessage = (e) => this.onMessage(e.data);
    this.start(o.wasm).catch((err) => this.fail(err));
  }

  // `source`: the model compiled (and run once) by the page, so that no
  // compiling or first-run work lands on the rendering thread; or its bytes.
  async start(source) {
    let memory = null;
    const heap = () => new Uint8Array(memory.buffer);
    const env = {
      // returns nothing: the model's import answers an i32, and a typed
      // array would be turned into a number through its whole text
      emscripten_memcpy_big: (dest, src, num) => {
        heap().copyWithin(dest, src, src + num);
      },
      emscripten_resize_heap: (size) => {
        const page = 65536;
        const more = Math.ceil(((size >>> 0) - memory.buffer.byteLength) / page);
        try {
          if (more > 0) memory.grow(more);
          return 1;
        } catch {
          return 0;
        }
      },
      __assert_fail: () => {
        throw new Error('rnnoise: assertion failed');
      },
    };
    const module = source instanceof WebAssembly.Module ? source : await WebAssembly.compile(source);
    const instance = await WebAssembly.instantiate(module, { env });
    const x = instance.exports;
    memory = x.memory;
    if (typeof x.__wasm_call_ctors === 'function') x.__wasm_call_ctors();
    if (typeof x.emscripten_stack_init === 'function') x.emscripten_stack_init();
    const size = x.rnnoise_get_frame_size();
    if (size !== FRAME) throw new Error(`rnnoise: frame size ${size}, expected ${FRAME}`);
    this.x = x;
    this.state = x.rnnoise_create(0);
    this.inPtr = x.malloc(FRAME * 4);
    this.outPtr = x.malloc(FRAME * 4);
    if (!this.state || !this.inPtr || !this.outPtr) throw new Error('rnnoise: out of memory');
    this.ready = true;
    this.port.postMessage({ t: 'ready' });
  }

  fail(err) {
    const text = String((err && err.message) || err || 'rnnoise failed').slice(0, MAX_MESSAGE);
    this.ready = false;
    this.port.postMessage({ t: 'error', message: text });
  }

  onMessage(m) {
    if (!m || typeof m !== 'object') return;
    if (m.t === 'strength') this.strength = clampStrength(m.v);
    else if (m.t === 'destroy') this.destroy();
  }

  destroy() {
    if (this.dead) return;
    this.dead = true;
    if (this.x && this.state) {
      this.x.rnnoise_destroy(this.state);
      this.x.free(this.inPtr);
      this.x.free(this.outPtr);
    }
    this.state = 0;
    this.ready = false;
  }

  runFrame() {
    const ring = this.ring;
    const at = this.writeAt;
    const skip = this.zeroQuanta > ZERO_RUN && this.frameQuiet;
    if (skip) {
      this.stats.skipped++;
      for (let i = 0; i < FRAME; i++) ring[(at + i) & (RING - 1)] = 0;
    } else {
      const t0 = clock();
      const heap = this.heap();
      const inAt = this.inPtr >> 2;
      const outAt = this.outPtr >> 2;
      const frame = this.inFrame;
      for (let i = 0; i < FRAME; i++) heap[inAt + i] = frame[i] * PCM;
      this.x.rnnoise_process_frame(this.state, this.outPtr, this.inPtr);
      const h = this.heap();
      const s = this.strength;
      const prev = this.prevIn;
      if (s === 1) for (let i = 0; i < FRAME; i++) ring[(at + i) & (RING - 1)] = h[outAt + i] / PCM;
      else for (let i = 0; i < FRAME; i++) ring[(at + i) & (RING - 1)] = s * (h[outAt + i] / PCM) + (1 - s) * prev[i];
      this.stats.busyMs += clock() - t0;
      this.stats.frames++;
    }
    this.prevIn.set(this.inFrame);
    this.writeAt += FRAME;
    this.inFill = 0;
    this.frameQuiet = true;
  }

  // The model's memory as floats; a new view only after the memory grew.
  heap() {
    const buf = this.x.memory.buffer;
    if (!this.heapView || this.heapView.buffer !== buf) this.heapView = new Float32Array(buf);
    return this.heapView;
  }

  process(inputs, outputs) {
    if (this.dead) return false;
    const input = inputs[0] && inputs[0][0];
    const output = outputs[0] && outputs[0][0];
    const n = output ? output.length : QUANTUM;
    if (typeof currentFrame === 'number') {
      // the renderer skipped quanta: what they held is lost. The renderer
      // renders one quantum as it starts and then waits for the device, so
      // lateness counts only once it has rendered two quanta back to back.
      if (this.lastFrame !== null) {
        const step = currentFrame - this.lastFrame;
        if (step <= n) this.steady = true;
        else if (this.steady) this.stats.underruns++;
      }
      this.lastFrame = currentFrame;
    }
    if (!this.ready) {
      if (output) output.fill(0);
      return true;
    }
    let zero = true;
    if (input) for (let i = 0; i < input.length; i++) if (input[i] !== 0) { zero = false; break; }
    this.zeroQuanta = zero ? this.zeroQuanta + 1 : 0;
    for (let off = 0; off < n; ) {
      const take = Math.min(FRAME - this.inFill, n - off);
      if (input && !zero) this.inFrame.set(input.subarray(off, off + take), this.inFill);
      else this.inFrame.fill(0, this.inFill, this.inFill + take);
      if (!zero) this.frameQuiet = false;
      this.inFill += take;
      off += take;
      if (this.inFill === FRAME) this.runFrame();
    }
    const have = this.writeAt - this.readAt;
    if (have < n) {
      this.stats.underruns++;
      this.readAt = this.writeAt - n;
    }
    if (output) {
      const from = this.readAt & (RING - 1);
      const first = Math.min(n, RING - from);
      output.set(this.ring.subarray(from, from + first));
      if (first < n) output.set(this.ring.subarray(0, n - first), first);
    }
    this.readAt += n;
    this.stats.audioSamples += n;
    const audioMs = (this.stats.audioSamples / sampleRate) * 1000;
    if (audioMs >= STATS_MS) {
      const now = clock();
      const s = this.stats;
      this.port.postMessage({ t: 'stats', frames: s.frames, busyMs: s.busyMs, audioMs, wallMs: now - s.wallAt, skipped: s.skipped, underruns: s.underruns, clock: clockName });
      this.stats = { frames: 0, busyMs: 0, audioSamples: 0, skipped: 0, underruns: 0, wallAt: now };
    }
    return true;
  }
}

function clampStrength(v) {
  const n = typeof v === 'number' && Number.isFinite(v) ? v : 100;
  return Math.min(100, Math.max(0, n)) / 100;
}

registerProcessor('brindle-rnnoise', RnnoiseProcessor);
