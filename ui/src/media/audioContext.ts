// One audio context at the device's rate for what the pages play outside
// the microphone chain (cues, the volume boost, the client's processor
// context): each context holds an output stream and a render thread of its
// own for as long as it lives, and a running one is woken at the device's
// cadence even when silent, so it runs only while something plays.
let shared: AudioContext | null = null;
let playing = 0;
let idle: ReturnType<typeof setTimeout> | null = null;
// a gap between two sounds this short keeps it running
const IDLE_MS = 2000;

// The context itself, as it is; what plays through it holds it too.
export function sharedAudioContext(): AudioContext {
  if (!shared || shared.state === 'closed') shared = new AudioContext();
  return shared;
}

// A context made before the user's first gesture starts suspended: each
// hold asks it to run, which the browser grants once the page has had a
// gesture. Suspended, its clock stands still, so what was scheduled plays
// as timed once it runs again.
export function holdSharedContext(): ContextHold {
  const ctx = sharedAudioContext();
  playing += 1;
  if (idle !== null) clearTimeout(idle);
  idle = null;
  if (ctx.state === 'suspended') void ctx.resume().catch(() => {});
  let held = true;
  return {
    ctx,
    release() {
      if (!held) return;
      held = false;
      playing -= 1;
      if (playing > 0) return;
      if (idle !== null) clearTimeout(idle);
      idle = setTimeout(() => {
        idle = null;
        if (playing === 0 && ctx.state === 'running') void ctx.suspend().catch(() => {});
      }, IDLE_MS);
    },
  };
}

// Holds the shared context (when `ctx` is it) for a sound of `ms`
// scheduled on it now.
export function keepSharedContextFor(ctx: BaseAudioContext, ms: number): void {
  if (ctx !== shared) return;
  const hold = holdSharedContext();
  setTimeout(() => hold.release(), ms);
}

// Level taps only measure: they get a context of their own, at the rate
// the browser's WebRTC audio runs at (nothing resampled on the way in), with
// no output device, and woken in larger blocks (about 21 ms, where the
// device's cadence is 10 ms): a running context costs for each wake-up. It
// lives while something holds it.
const MEASURE_RATE = 48_000;
let measuring: { ctx: AudioContext; holders: number } | null = null;

type SinkOptions = AudioContextOptions & { sinkId?: { type: 'none' } };

function measuringContext(): AudioContext {
  const options: AudioContextOptions = { sampleRate: MEASURE_RATE, latencyHint: 'playback' };
  try {
    return new AudioContext({ ...options, sinkId: { type: 'none' } } as SinkOptions);
  } catch {
    return new AudioContext(options);
  }
}

export interface ContextHold {
  readonly ctx: AudioContext;
  release(): void;
}

export function holdMeasuringContext(): ContextHold {
  if (!measuring || measuring.ctx.state === 'closed') measuring = { ctx: measuringContext(), holders: 0 };
  const m = measuring;
  m.holders += 1;
  if (m.ctx.state === 'suspended') void m.ctx.resume().catch(() => {});
  let held = true;
  return {
    ctx: m.ctx,
    release() {
      if (!held) return;
      held = false;
      m.holders -= 1;
      if (m.holders === 0 && measuring === m) {
        measuring = null;
        void m.ctx.close().catch(() => {});
      }
    },
  };
}
