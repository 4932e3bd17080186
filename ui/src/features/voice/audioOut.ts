// Remote voices: one audio element per subscribed track in the page body,
// marked with the participant and the source, at that user's own volume and
// on the chosen output.
import type { RoomEvent } from './client';
import { applySink } from './devices';
import { holdSharedContext, type ContextHold } from '../../media/audioContext';

export interface OutputLevel {
  volume: number;
  muted: boolean;
}

interface Entry {
  el: HTMLAudioElement;
  detach: () => void;
  identity: string;
  source: string;
  gain: GainNode | null;
  // from the first boost on, the element sounds only through the context
  hold: ContextHold | null;
}

const entries = new Map<string, Entry>();
let boost: AudioContext | null = null;
let sink: string | null = null;
let levelOf: (identity: string, source: string) => OutputLevel = () => ({ volume: 100, muted: false });

// A voice's level, and a screen share's sound at its stream volume.
export function setLevelSource(f: (identity: string, source: string) => OutputLevel): void {
  levelOf = f;
  applyLevels();
}

export const isCustom = (l: OutputLevel): boolean => l.muted || l.volume !== 100;

function apply(e: Entry): void {
  const { volume, muted } = e.source === 'microphone' || e.source === 'screen_share_audio' ? levelOf(e.identity, e.source) : { volume: 100, muted: false };
  if (muted || volume <= 0) {
    e.el.muted = true;
    return;
  }
  e.el.muted = false;
  if (volume <= 100 && !e.gain) {
    e.el.volume = volume / 100;
    return;
  }
  // above 100 % the element cannot go: a gain in a shared context takes over
  if (!e.gain) {
    try {
      e.hold ??= holdSharedContext();
      boost ??= e.hold.ctx;
      if (boost.state !== 'running') {
        // a context that cannot run would silence the element: 100 % until it does
        e.el.volume = 1;
        void boost.resume().then(
          () => boost?.state === 'running' && applyLevels(),
          () => {},
        );
        return;
      }
      const src = boost.createMediaElementSource(e.el);
      e.gain = boost.createGain();
      src.connect(e.gain).connect(boost.destination);
      void applySink(boost as unknown as { setSinkId?: (id: string) => Promise<void> }, sink);
    } catch {
      e.hold?.release();
      e.hold = null;
      e.el.volume = 1;
      return;
    }
  }
  e.el.volume = 1;
  e.gain.gain.value = volume / 100;
}

export function applyLevels(): void {
  for (const e of entries.values()) apply(e);
}

export function setOutput(id: string | null): void {
  sink = id;
  for (const e of entries.values()) void applySink(e.el as unknown as { setSinkId?: (id: string) => Promise<void> }, id);
  if (boost) void applySink(boost as unknown as { setSinkId?: (id: string) => Promise<void> }, id);
}

export function onTrack(ev: Extract<RoomEvent, { type: 'trackSubscribed' | 'trackUnsubscribed' }> | { type: 'clear' }): void {
  if (ev.type === 'clear') {
    for (const e of entries.values()) remove(e);
    entries.clear();
    return;
  }
  const key = `${ev.identity}\u0000${ev.source}`;
  const old = entries.get(key);
  if (old) {
    remove(old);
    entries.delete(key);
  }
  if (ev.type === 'trackUnsubscribed') return;
  const el = ev.attach();
  el.dataset.identity = ev.identity;
  el.dataset.source = ev.source;
  el.dataset.voice = 'remote';
  if (!el.isConnected) document.body.appendChild(el);
  const e: Entry = { el, detach: ev.detach, identity: ev.identity, source: ev.source, gain: null, hold: null };
  entries.set(key, e);
  apply(e);
  void applySink(el as unknown as { setSinkId?: (id: string) => Promise<void> }, sink);
}

function remove(e: Entry): void {
  e.detach();
  e.gain?.disconnect();
  e.hold?.release();
  e.el.remove();
}
