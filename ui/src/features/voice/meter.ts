// The settings panel's meter: the chosen microphone through a chain with the
// current spec (a plain peak meter where worklets are missing), the mic
// test's two takes and live listening.
import { prefsStore } from '../../bridge/prefs';
import { addWorklet, MicChain, type ChainEvent } from './chain';
import { chosen, applySink } from './devices';
import { levelFromPeak, MicGate, peakOf } from './gate';
import { engineFailed, engineState } from './noise';
import { NOISE_ASSETS } from './noiseAssets';
import { captureOptions, processingSpec } from './processing';

const METER_SIZE = 1024;
export const TEST_SECONDS = 5;
export const LIVE_MS = 20_000;

export interface MeterReading {
  level: number;
  threshold: number;
  open: boolean;
  removedDb: number | null;
  latencyMs: number;
  loading: boolean;
}

function onPanelEvent(e: ChainEvent): void {
  if (e.type !== 'engine') return;
  if (e.state === 'failed') engineFailed('panel', e.reason ?? 'load');
  else engineState('panel', e.state);
}

export class PanelMeter {
  private stream: MediaStream | null = null;
  private chain: MicChain | null = null;
  private plain: { ctx: AudioContext } | null = null;
  private analyser: AnalyserNode | null = null;
  private readonly buf = new Float32Array(METER_SIZE);
  private readonly gate = new MicGate();
  private closed = false;

  static async open(): Promise<PanelMeter> {
    const m = new PanelMeter();
    const p = prefsStore.get();
    const c = captureOptions(p, chosen('mic'));
    m.stream = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: c.echoCancellation, noiseSuppression: c.noiseSuppression, autoGainControl: c.autoGainControl, ...(c.deviceId ? { deviceId: { exact: c.deviceId } } : {}) },
    });
    const track = m.stream.getAudioTracks()[0]!;
    if (typeof AudioWorkletNode === 'function') {
      m.chain = new MicChain(track, processingSpec(p), onPanelEvent);
      m.analyser = m.chain.ctx.createAnalyser();
      m.analyser.fftSize = METER_SIZE;
      m.chain.meterNode().connect(m.analyser);
    } else {
      const ctx = new AudioContext();
      m.plain = { ctx };
      m.analyser = ctx.createAnalyser();
      m.analyser.fftSize = METER_SIZE;
      ctx.createMediaStreamSource(m.stream).connect(m.analyser);
    }
    return m;
  }

  get liveChain(): MicChain | null {
    return this.chain;
  }

  get rawTrack(): MediaStreamTrack | null {
    return this.stream?.getAudioTracks()[0] ?? null;
  }

  update(): void {
    this.chain?.update(processingSpec(prefsStore.get()));
  }

  read(now = Date.now()): MeterReading {
    const p = prefsStore.get();
    this.analyser?.getFloatTimeDomainData(this.buf);
    const level = this.analyser ? levelFromPeak(peakOf(this.buf)) : 0;
    const open = this.gate.update({ ...p, inputMode: 'vad' }, { now, level, closed: false, pttHeld: false, chainLatencyMs: 0 });
    return { level, threshold: this.gate.threshold(p, now), open, removedDb: this.chain?.noiseRemoved() ?? null, latencyMs: this.chain?.latencyMs ?? 0, loading: this.chain?.state === 'loading' };
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.chain?.close();
    engineState('panel', null);
    void this.plain?.ctx.close().catch(() => {});
    for (const t of this.stream?.getTracks() ?? []) t.stop();
  }
}

export interface Takes {
  raw: Float32Array<ArrayBuffer>;
  processed: Float32Array<ArrayBuffer>;
  rate: number;
  rawWasProcessed: boolean;
}

function tap(ctx: BaseAudioContext, frames: number): { node: AudioWorkletNode; done: Promise<Float32Array<ArrayBuffer>> } {
  const node = new AudioWorkletNode(ctx, 'brindle-tap', { numberOfInputs: 1, numberOfOutputs: 1, channelCount: 1, channelCountMode: 'explicit', outputChannelCount: [1] });
  const chunks: Float32Array[] = [];
  const done = new Promise<Float32Array<ArrayBuffer>>((resolve) => {
    node.port.onmessage = (e: MessageEvent) => {
      const m = e.data as { t?: string; data?: Float32Array };
      if (m?.t === 'chunk' && m.data) chunks.push(m.data);
      else if (m?.t === 'done') {
        const out = new Float32Array(chunks.reduce((n, c) => n + c.length, 0));
        let at = 0;
        for (const c of chunks) {
          out.set(c, at);
          at += c.length;
        }
        resolve(out);
      }
    };
  });
  node.port.postMessage({ t: 'record', frames });
  return { node, done };
}

// Records the raw microphone and the chain's output side by side.
export async function recordTakes(meter: PanelMeter, onSecond: (left: number) => void): Promise<Takes> {
  const chain = meter.liveChain;
  if (!chain) throw new Error('no chain');
  const p = prefsStore.get();
  const id = chosen('mic');
  const raw = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: p.echoCancel, noiseSuppression: false, autoGainControl: false, ...(id ? { deviceId: { exact: id } } : {}) } });
  try {
    const ctx = chain.ctx;
    await addWorklet(ctx, NOISE_ASSETS.tapWorklet);
    const frames = TEST_SECONDS * ctx.sampleRate;
    const rawTap = tap(ctx, frames);
    const procTap = tap(ctx, frames);
    const silent = ctx.createGain();
    silent.gain.value = 0;
    ctx.createMediaStreamSource(raw).connect(rawTap.node).connect(silent);
    chain.meterNode().connect(procTap.node).connect(silent);
    silent.connect(ctx.destination);
    for (let left = TEST_SECONDS; left > 0; left--) {
      onSecond(left);
      await new Promise((r) => setTimeout(r, 1000));
    }
    const [r, q] = await Promise.all([rawTap.done, procTap.done]);
    rawTap.node.disconnect();
    procTap.node.disconnect();
    silent.disconnect();
    const s = raw.getAudioTracks()[0]?.getSettings() as Record<string, unknown> | undefined;
    return { raw: r, processed: q, rate: ctx.sampleRate, rawWasProcessed: s?.noiseSuppression === true || s?.autoGainControl === true };
  } finally {
    for (const t of raw.getTracks()) t.stop();
  }
}

let player: AudioContext | null = null;

export async function playTake(samples: Float32Array<ArrayBuffer>, rate: number): Promise<void> {
  player ??= new AudioContext();
  await applySink(player as unknown as { setSinkId?: (id: string) => Promise<void> }, chosen('speaker'));
  const buf = player.createBuffer(1, samples.length, rate);
  buf.copyToChannel(samples, 0);
  const src = player.createBufferSource();
  src.buffer = buf;
  src.connect(player.destination);
  await player.resume().catch(() => {});
  await new Promise<void>((resolve) => {
    src.onended = () => resolve();
    src.start();
  });
}

// Plays the processed sound back until stopped, at most 20 s.
export function listenLive(meter: PanelMeter, onEnd: () => void): () => void {
  const chain = meter.liveChain;
  if (!chain) {
    onEnd();
    return () => {};
  }
  const el = new Audio();
  el.srcObject = new MediaStream([chain.processedTrack]);
  void applySink(el as unknown as { setSinkId?: (id: string) => Promise<void> }, chosen('speaker'));
  void el.play().catch(() => {});
  let stopped = false;
  const stop = () => {
    if (stopped) return;
    stopped = true;
    clearTimeout(timer);
    el.pause();
    el.srcObject = null;
    onEnd();
  };
  const timer = setTimeout(stop, LIVE_MS);
  return stop;
}
