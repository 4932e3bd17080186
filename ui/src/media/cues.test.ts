import { describe, expect, it } from 'vitest';
import { DEFAULT_PREFS, type Prefs } from '../bridge/prefs';
import { CUE_TONES, CuePlayer, cueVolume, type Cue } from './cues';

// Records what the player asks of the audio context.
function fakeContext() {
  const tones: { freq: number; start: number; stop: number; peak: number }[] = [];
  const ctx = {
    currentTime: 1,
    state: 'running',
    destination: {},
    resume: async () => {},
    createOscillator() {
      const o = { type: '', frequency: { value: 0 }, connect: (g: unknown) => g, start: (t: number) => tones.push({ freq: o.frequency.value, start: t, stop: 0, peak: 0 }), stop: (t: number) => (tones.at(-1)!.stop = t) };
      return o;
    },
    createGain() {
      const ramps: number[] = [];
      return { gain: { setValueAtTime() {}, linearRampToValueAtTime: (v: number) => ramps.push(v) }, connect: (d: unknown) => d, ramps };
    },
  };
  return { ctx, tones };
}

function rig(prefs: Partial<Prefs> = {}, deafened = false) {
  let now = 0;
  const { ctx, tones } = fakeContext();
  const player = new CuePlayer(
    () => ctx as unknown as AudioContext,
    () => now,
    () => ({ prefs: { ...DEFAULT_PREFS, ...prefs }, deafened }),
    () => null,
  );
  return { player, tones, at: (ms: number) => (now = ms) };
}

describe('cue player', () => {
  it('plays two pings within 1.5 s once, and again after', () => {
    const { player, at } = rig();
    at(0);
    expect(player.play('ping')).toBe(true);
    at(1499);
    expect(player.play('ping')).toBe(false);
    at(1500);
    expect(player.play('ping')).toBe(true);
  });

  it('merges the same cue within 400 ms and any cue within 120 ms', () => {
    const { player, at } = rig();
    at(0);
    expect(player.play('mute')).toBe(true);
    at(100);
    expect(player.play('unmute')).toBe(false);
    at(130);
    expect(player.play('unmute')).toBe(true);
    at(399);
    expect(player.play('mute')).toBe(false);
    at(400);
    expect(player.play('mute')).toBe(true);
  });

  it('schedules the ping’s two tones 15 ms apart, 10 ms ahead', () => {
    const { player, tones } = rig();
    player.play('ping');
    expect(tones.map((t) => t.freq)).toEqual([880, 1175]);
    expect(tones[0]!.start).toBeCloseTo(1.01);
    expect(tones[0]!.stop).toBeCloseTo(1.08);
    expect(tones[1]!.start).toBeCloseTo(1.095);
    expect(tones[1]!.stop).toBeCloseTo(1.215);
  });

  it('knows every cue’s tones', () => {
    expect(CUE_TONES.reconnect).toEqual([[392, 80], [523, 80], [659, 120]]);
    expect(Object.keys(CUE_TONES)).toHaveLength(12);
  });
});

describe('cue rules', () => {
  const cases: [string, Cue, Partial<Prefs>, boolean, number | null][] = [
    ['a ping at its own volume', 'ping', { pingVolume: 40, soundsVolume: 90 }, false, 40],
    ['a ping with pings off', 'ping', { pingOn: false }, false, null],
    ['a ping with sounds off', 'ping', { soundsOn: false, pingVolume: 60 }, false, 60],
    ['a join with sounds off', 'join', { soundsOn: false }, false, null],
    ['the test with sounds off and a low volume', 'test', { soundsOn: false, soundsVolume: 10 }, false, 30],
    ['a peer joining in do-not-disturb', 'peer_join', { dnd: true }, false, null],
    ['a mute in do-not-disturb', 'mute', { dnd: true, soundsVolume: 70 }, false, 70],
    ['a leave while deafened', 'leave', {}, true, null],
    ['undeafen while deafened', 'undeafen', { soundsVolume: 50 }, true, 50],
  ];
  it.each(cases)('%s', (_, cue, prefs, deafened, volume) => {
    expect(cueVolume(cue, { prefs: { ...DEFAULT_PREFS, ...prefs }, deafened })).toBe(volume);
  });
});
