// brindle-tap: records what passes through it, in chunks of a tenth of a
// second, and passes the sound on unchanged.
class TapProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.want = 0;
    this.got = 0;
    this.chunk = null;
    this.fill = 0;
    this.port.onmessage = (e) => {
      const m = e.data;
      if (!m || typeof m !== 'object') return;
      if (m.t === 'record') this.record(m.frames);
      else if (m.t === 'stop') this.finish();
    };
  }

  record(frames) {
    const n = Math.floor(Number(frames));
    if (!(n > 0)) return;
    this.want = n;
    this.got = 0;
    this.chunk = new Float32Array(Math.max(1, Math.round(sampleRate / 10)));
    this.fill = 0;
  }

  flush() {
    if (this.chunk && this.fill > 0) {
      const data = this.chunk.slice(0, this.fill);
      this.port.postMessage({ t: 'chunk', data }, [data.buffer]);
    }
    this.fill = 0;
  }

  finish() {
    if (!this.chunk) return;
    this.flush();
    this.chunk = null;
    this.port.postMessage({ t: 'done', frames: this.got });
    this.want = 0;
  }

  process(inputs, outputs) {
    const input = inputs[0] && inputs[0][0];
    const output = outputs[0] && outputs[0][0];
    if (output) {
      if (input) output.set(input);
      else output.fill(0);
    }
    if (!this.chunk) return true;
    const n = output ? output.length : input ? input.length : 128;
    for (let i = 0; i < n && this.got < this.want; i++) {
      this.chunk[this.fill++] = input ? input[i] : 0;
      this.got++;
      if (this.fill === this.chunk.length) this.flush();
    }
    if (this.got >= this.want) this.finish();
    return true;
  }
}

registerProcessor('brindle-tap', TapProcessor);
