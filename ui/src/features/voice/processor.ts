// The `brindle-noise` track processor: the microphone chain offered to the
// media-server client, and how capture changes reach a live microphone.
import type { AudioProcessorOptions, LocalAudioTrack, Track, TrackProcessor } from 'livekit-client';
import { EngineError, MicChain, type ChainEvent } from './chain';
import { callStats, engineFailed, engineState } from './noise';
import { hasProcessing, type CaptureOptions, type ProcessingSpec } from './processing';
import { sharedAudioContext } from '../../media/audioContext';

const INIT_WAIT_MS = 2500;

let current: NoiseProcessor | null = null;

// What the call's chain adds to the sound's way out, for the push-to-talk release.
export const callLatencyMs = (): number => current?.chain?.latencyMs ?? 0;

export interface NoiseProcessor extends TrackProcessor<Track.Kind.Audio, AudioProcessorOptions> {
  readonly chain: MicChain | null;
  update(spec: ProcessingSpec): void;
}

// Told when the call's chain stalls (its audio context will not run): the
// live microphone then needs the browser's own suppression instead, even
// when no engine failed and so no mode changed.
const stallListeners = new Set<() => void>();
export function onCallStalled(fn: () => void): () => void {
  stallListeners.add(fn);
  return () => void stallListeners.delete(fn);
}

function onChainEvent(e: ChainEvent): void {
  if (e.type === 'stalled') for (const fn of stallListeners) fn();
  else if (e.type === 'stats') callStats(e.stats);
  else if (e.type === 'engine') {
    if (e.state === 'failed') engineFailed('call', e.reason ?? 'load');
    else engineState('call', e.state);
  }
}

export function noiseProcessor(initial: ProcessingSpec): NoiseProcessor {
  let spec = initial;
  let chain: MicChain | null = null;
  const p: NoiseProcessor = {
    name: 'brindle-noise',
    processedTrack: undefined,
    get chain() {
      return chain;
    },
    async init(opts) {
      chain?.close();
      chain = new MicChain(opts.track, spec, onChainEvent);
      p.processedTrack = chain.processedTrack;
      try {
        await chain.whenReady(INIT_WAIT_MS);
      } catch (e) {
        chain.close();
        chain = null;
        p.processedTrack = undefined;
        throw e;
      }
    },
    async restart(opts) {
      if (chain) chain.setInput(opts.track);
      else await p.init(opts);
    },
    async destroy() {
      chain?.close();
      chain = null;
      if (current === p) current = null;
      engineState('call', null);
    },
    update(next) {
      spec = next;
      chain?.update(next);
    },
  };
  return p;
}

// The client asks a context of the track before it takes a processor; the
// chain keeps its own at 48 kHz.
function contextFor(track: LocalAudioTrack): void {
  track.setAudioContext(sharedAudioContext());
}

const browser = (c: CaptureOptions) => ({ echoCancellation: c.echoCancellation, noiseSuppression: c.noiseSuppression, autoGainControl: c.autoGainControl });

// Attaches the processor; when that fails the browser's own noise
// suppression takes over for this track and the failure is reported.
export async function attachProcessor(track: LocalAudioTrack, spec: ProcessingSpec, capture: CaptureOptions): Promise<NoiseProcessor | null> {
  const p = noiseProcessor(spec);
  try {
    contextFor(track);
    await track.setProcessor(p);
    current = p;
    return p;
  } catch (e) {
    if (spec.engine !== 'none') engineFailed('call', e instanceof EngineError ? e.reason : 'load');
    await applyBrowser(track, { ...capture, noiseSuppression: true });
    return null;
  }
}

// The browser options as the source settings report them (null where the
// browser does not say), and whether each wanted one took.
export interface InEffect {
  echoCancellation: boolean | null;
  noiseSuppression: boolean | null;
  autoGainControl: boolean | null;
  took: boolean;
}

export function optionsInEffect(capture: CaptureOptions, settings: Record<string, unknown>): InEffect {
  const want = browser(capture);
  const read = (k: keyof typeof want) => (typeof settings[k] === 'boolean' ? (settings[k] as boolean) : null);
  const out = { echoCancellation: read('echoCancellation'), noiseSuppression: read('noiseSuppression'), autoGainControl: read('autoGainControl') };
  const took = (Object.keys(want) as (keyof typeof want)[]).every((k) => out[k] === null || out[k] === want[k]);
  return { ...out, took };
}

let inEffect: InEffect | null = null;
// The options in effect on the published microphone, as last compared.
export const captureInEffect = (): InEffect | null => inEffect;

// Read from the captured track: with a processor attached the client's
// `mediaStreamTrack` is the chain's output, which has no browser processing
// to report (and so would always seem to have taken the options).
export function rememberInEffect(track: LocalAudioTrack, capture: CaptureOptions): InEffect {
  inEffect = optionsInEffect(capture, track.getSourceTrackSettings() as Record<string, unknown>);
  return inEffect;
}

// Browser options as constraints on the captured track; a restart with them
// when they did not take.
async function applyBrowser(track: LocalAudioTrack, capture: CaptureOptions): Promise<void> {
  const want = browser(capture);
  await track.applyConstraints(want).catch(() => {});
  if (rememberInEffect(track, capture).took) return;
  const sent = track.getProcessor()?.processedTrack ?? track.mediaStreamTrack;
  const transmitting = sent.enabled;
  await track.restartTrack({ ...want, ...(capture.deviceId ? { deviceId: capture.deviceId } : {}) });
  const after = track.getProcessor()?.processedTrack ?? track.mediaStreamTrack;
  after.enabled = transmitting;
  rememberInEffect(track, capture);
}

export async function updateProcessor(track: LocalAudioTrack, existing: NoiseProcessor | null, capture: CaptureOptions): Promise<NoiseProcessor | null> {
  const spec = capture.processing;
  let p = existing;
  if (spec && hasProcessing(spec)) {
    if (p?.chain?.stalled) {
      // its context cannot run: the browser's suppression instead
      await track.stopProcessor();
      current = null;
      await applyBrowser(track, { ...capture, noiseSuppression: true });
      return null;
    }
    if (p && p.chain) p.update(spec);
    else p = await attachProcessor(track, spec, capture);
  } else if (p) {
    if (p.chain && p.chain.state !== 'failed' && !p.chain.stalled) p.chain.passThrough();
    else {
      await track.stopProcessor();
      current = p = null;
    }
  }
  await applyBrowser(track, capture);
  return p;
}
