// Two noise chains at once in chromium, each in its own 48 kHz audio context
// (its own render thread) on the fake microphone playing speech over noise,
// for a long stretch:
// node bench/mic_chain/browser.mjs [minutes, default 10]
// Prints each chain's busy time over audio time and its underruns, from the
// worklet's own statistics. Targets: busy/audio <= 0.1 per chain, no underrun.
import { createServer } from 'node:http';
import { readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.resolve(here, '../../ui');
const { chromium } = await import(path.join(ui, 'node_modules/playwright-core/index.mjs'));
const { CHROMIUM, launchArgs } = await import(path.join(ui, 'e2e/harness.mjs'));
const { speechFixture } = await import(path.resolve(here, '../../tests/media_room/speech.mjs'));
const minutes = Number(process.argv[2] ?? 10);
// speech over noise, so the model runs on every frame (silence skips it)
const audio = speechFixture();

const PAGE = `<!doctype html><meta charset="utf-8"><script type="module">
const CHAINS = 2;
window.totals = Array.from({ length: CHAINS }, () => ({ busyMs: 0, audioMs: 0, wallMs: 0, frames: 0, underruns: 0, skipped: 0, reports: 0, clock: null, error: null, underrunAt: [] }));
window.start = async () => {
  // as the pages do (ui/src/features/voice/chain.ts): the model compiled and
  // run on a few frames here, so its first run is not on a rendering thread
  const wasm = await WebAssembly.compile(await (await fetch('/model.wasm')).arrayBuffer());
  {
    let memory;
    const x = new WebAssembly.Instance(wasm, { env: { emscripten_memcpy_big: (d, s, n) => { new Uint8Array(memory.buffer).copyWithin(d, s, s + n); }, emscripten_resize_heap: () => 0, __assert_fail: () => { throw new Error('assert'); } } }).exports;
    memory = x.memory;
    x.__wasm_call_ctors?.();
    x.emscripten_stack_init?.();
    const state = x.rnnoise_create(0);
    const at = x.malloc(480 * 4);
    const heap = new Float32Array(memory.buffer, at, 480);
    let seed = 1;
    for (let f = 0; f < 24; f++) {
      for (let i = 0; i < 480; i++) { seed = (seed * 1103515245 + 12345) >>> 0; heap[i] = (seed / 2 ** 32 - 0.5) * 2000 + 8000 * Math.sin((2 * Math.PI * 220 * (f * 480 + i)) / 48000); }
      x.rnnoise_process_frame(state, at, at);
    }
    x.rnnoise_destroy(state);
    x.free(at);
  }
  const stream = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false } });
  window.contexts = [];
  for (let i = 0; i < CHAINS; i++) {
    const ctx = new AudioContext({ sampleRate: 48000 });
    await ctx.audioWorklet.addModule('/rnnoise.worklet.js');
    const node = new AudioWorkletNode(ctx, 'brindle-rnnoise', { processorOptions: { wasm, strength: 100 } });
    const t = window.totals[i];
    node.port.onmessage = (e) => {
      const m = e.data;
      if (m.t === 'stats') {
        t.busyMs += m.busyMs; t.audioMs += m.audioMs; t.wallMs += m.wallMs; t.frames += m.frames; t.underruns += m.underruns; t.skipped += m.skipped; if (m.underruns) t.underrunAt.push(+(t.audioMs / 1000).toFixed(1)); t.reports++; t.clock = m.clock;
      } else if (m.t === 'error') t.error = m.message;
    };
    ctx.createMediaStreamSource(stream).connect(node).connect(ctx.destination);
    await ctx.resume();
    window.contexts.push(ctx);
  }
};
</script>`;

const files = {
  '/': { body: PAGE, type: 'text/html' },
  '/rnnoise.worklet.js': { body: readFileSync(path.join(ui, 'src/features/voice/worklets/rnnoise.worklet.js')), type: 'text/javascript' },
  '/model.wasm': { body: readFileSync(path.join(ui, 'node_modules/@shiguredo/rnnoise-wasm/dist/rnnoise_simd.wasm')), type: 'application/wasm' },
};
const server = createServer((req, res) => {
  const f = files[new URL(req.url, 'http://x').pathname];
  if (!f) return res.writeHead(404).end();
  res.writeHead(200, { 'Content-Type': f.type });
  res.end(f.body);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...launchArgs(), '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${audio}`, '--autoplay-policy=no-user-gesture-required'] });
try {
  const page = await (await browser.newContext()).newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.evaluate(() => window.start());
  const end = Date.now() + minutes * 60_000;
  while (Date.now() < end) {
    await new Promise((r) => setTimeout(r, Math.min(60_000, end - Date.now())));
    const t = await page.evaluate(() => window.totals);
    console.log(t.map((c, i) => `chain ${i + 1}: ${(c.audioMs / 1000).toFixed(0)} s audio, busy/audio ${(c.busyMs / c.audioMs).toFixed(4)}, underruns ${c.underruns}${c.error ? `, error ${c.error}` : ''}`).join('  |  '));
  }
  const t = await page.evaluate(() => window.totals);
  console.log(`\n${minutes} min, two chains (clock in the worklet: ${t[0].clock})`);
  for (const [i, c] of t.entries()) {
    const ratio = c.busyMs / c.audioMs;
    console.log(`chain ${i + 1}: ${c.frames} model frames, busy/audio ${ratio.toFixed(4)} (target <= 0.1) ${ratio <= 0.1 ? 'met' : 'MISSED'}, underruns ${c.underruns} (target 0) ${c.underruns === 0 ? 'met' : 'MISSED'} at ${JSON.stringify(c.underrunAt)} s of audio, audio ${(c.audioMs / 1000).toFixed(1)} s over ${(c.wallMs / 1000).toFixed(1)} s`);
  }
} finally {
  await browser.close();
  server.close();
  rmSync(path.dirname(audio), { recursive: true, force: true });
}
