// Short sine-tone cues on one shared audio context, on the chosen output.
import { appStore } from '../app/store';
import { prefsStore, type Prefs } from '../bridge/prefs';
import { keepSharedContextFor, sharedAudioContext } from './audioContext';

export type Cue = 'join' | 'leave' | 'peer_join' | 'peer_leave' | 'mute' | 'unmute' | 'deafen' | 'undeafen' | 'disconnect' | 'reconnect' | 'test' | 'ping';

// frequency in Hz, duration in ms
export const CUE_TONES: Record<Cue, readonly (readonly [number, number])[]> = {
  join: [[523, 90], [784, 130]],
  leave: [[784, 90], [523, 130]],
  peer_join: [[659, 70], [880, 90]],
  peer_leave: [[880, 70], [659, 90]],
  mute: [[440, 80]],
  unmute: [[660, 80]],
  deafen: [[392, 70], [294, 100]],
  undeafen: [[294, 70], [392, 100]],
  disconnect: [[330, 120], [247, 180]],
  reconnect: [[392, 80], [523, 80], [659, 120]],
  test: [[523, 150], [659, 150], [784, 220]],
  ping: [[880, 70], [1175, 120]],
};

const PEAK_GAIN = 0.25;
const ATTACK_MS = 12;
const GAP_MS = 15;
const LEAD_MS = 10;
// The same cue again within this time is one cue.
const SAME_CUE_MS = 400;
const SAME_PING_MS = 1500;
// Any cue this soon after the previous one is dropped.
const ANY_CUE_MS = 120;
// The test cue is always audible.
const MIN_TEST_VOLUME = 30;

export interface CueContext {
  prefs: Prefs;
  deafened: boolean;
}

// Whether the cue may play, and at which volume (0 to 100); null when silent.
export function cueVolume(cue: Cue, { prefs, deafened }: CueContext): number | null {
  if (cue === 'ping') return prefs.pingOn ? prefs.pingVolume : null;
  if (cue === 'test') return Math.max(MIN_TEST_VOLUME, prefs.soundsVolume);
  if (!prefs.soundsOn) return null;
  if (prefs.dnd && (cue === 'peer_join' || cue === 'peer_leave')) return null;
  if (deafened && cue !== 'deafen' && cue !== 'undeafen') return null;
  return prefs.soundsVolume;
}

type SinkContext = AudioContext & { setSinkId?: (id: string) => Promise<void> };

export class CuePlayer {
  private ctx: SinkContext | null = null;
  private sink: string | null = null;
  private lastAt = -Infinity;
  private lastByCue = new Map<Cue, number>();

  constructor(
    private readonly makeContext: () => AudioContext | null = () => (typeof AudioContext === 'function' ? sharedAudioContext() : null),
    private readonly now: () => number = () => performance.now(),
    private readonly context: () => CueContext = () => ({ prefs: prefsStore.get(), deafened: false }),
    private readonly outputId: () => string | null = () => appStore.get().settings?.speaker_device_id ?? null,
  ) {}

  // Plays the cue unless its rules keep it silent; answers whether it played.
  play(cue: Cue): boolean {
    const volume = cueVolume(cue, this.context());
    if (volume === null || volume <= 0) return false;
    const t = this.now();
    const merge = cue === 'ping' ? SAME_PING_MS : SAME_CUE_MS;
    if (t - (this.lastByCue.get(cue) ?? -Infinity) < merge || t - this.lastAt < ANY_CUE_MS) return false;
    const ctx = this.audio();
    if (!ctx) return false;
    this.lastAt = t;
    this.lastByCue.set(cue, t);
    if (ctx.state === 'suspended') void ctx.resume().catch(() => {});
    const peak = (PEAK_GAIN * volume) / 100;
    let at = ctx.currentTime + LEAD_MS / 1000;
    for (const [freq, ms] of CUE_TONES[cue]) {
      const dur = ms / 1000;
      const attack = Math.min(ATTACK_MS, ms / 4) / 1000;
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = 'sine';
      osc.frequency.value = freq;
      gain.gain.setValueAtTime(0, at);
      gain.gain.linearRampToValueAtTime(peak, at + attack);
      gain.gain.linearRampToValueAtTime(0, at + dur);
      osc.connect(gain).connect(ctx.destination);
      osc.start(at);
      osc.stop(at + dur);
      at += dur + GAP_MS / 1000;
    }
    keepSharedContextFor(ctx, (at - ctx.currentTime) * 1000 + LEAD_MS);
    return true;
  }

  private audio(): SinkContext | null {
    if (!this.ctx) {
      try {
        this.ctx = this.makeContext() as SinkContext | null;
      } catch {
        this.ctx = null;
      }
    }
    const ctx = this.ctx;
    if (!ctx) return null;
    const want = this.outputId() ?? '';
    if (want !== this.sink && typeof ctx.setSinkId === 'function') {
      this.sink = want;
      // a device that is gone falls back to the default output
      ctx.setSinkId(want).catch(() => ctx.setSinkId?.('').catch(() => {}));
    }
    return ctx;
  }
}

export const cuePlayer = new CuePlayer();
