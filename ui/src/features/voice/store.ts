// The voice session of this page, the device lists and the relayed speaking
// flags; the roster itself is read from the guild store.
import { createStore } from '../../app/observable';
import type { VoiceErrorCode } from './classify';
import type { LatencyTier } from './latency';

export type VoicePhase = 'idle' | 'joining' | 'connected' | 'reconnecting' | 'error';

export interface VoiceTarget {
  guild: { host: string; guild_id: string };
  channelId: string;
}

export interface Latency {
  tier: LatencyTier;
  rttMs: number | null;
  source: 'ice' | 'gateway' | 'none';
  detail: { type: string; protocol: string } | null;
}

export interface VoiceSessionState {
  phase: VoicePhase;
  target: VoiceTarget | null;
  selfMute: boolean;
  selfDeaf: boolean;
  micError: boolean;
  serverMuted: boolean;
  error: VoiceErrorCode | null;
  lkReconnecting: boolean;
  latency: Latency;
  localSpeaking: boolean;
  subscribed: Readonly<Record<string, boolean>>;
  levelSpeaking: Readonly<Record<string, boolean>>;
  identity: string | null;
  audioBlocked: boolean;
  onAir: boolean;
  customOutput: Readonly<Record<string, boolean>>;
  // the selected remote candidate, for the diagnostics
  voicePath: 'relay' | 'udp' | 'tcp' | 'unknown';
  mutedHint: boolean;
  // a change of the capture options is being applied to the live microphone
  capturing: boolean;
}

export const NO_LATENCY: Latency = Object.freeze({ tier: 'unknown', rttMs: null, source: 'none', detail: null });

export function initialSession(selfMute: boolean, selfDeaf: boolean): VoiceSessionState {
  return {
    phase: 'idle',
    target: null,
    selfMute,
    selfDeaf,
    micError: false,
    serverMuted: false,
    error: null,
    lkReconnecting: false,
    latency: NO_LATENCY,
    localSpeaking: false,
    subscribed: {},
    levelSpeaking: {},
    identity: null,
    audioBlocked: false,
    onAir: false,
    customOutput: {},
    voicePath: 'unknown',
    mutedHint: false,
    capturing: false,
  };
}

export const sameTarget = (a: VoiceTarget | null, b: VoiceTarget | null): boolean =>
  a !== null && b !== null && a.guild.host === b.guild.host && a.guild.guild_id === b.guild.guild_id && a.channelId === b.channelId;

export const ACTIVE_PHASES: readonly VoicePhase[] = ['joining', 'connected', 'reconnecting'];
export const isActive = (p: VoicePhase): boolean => ACTIVE_PHASES.includes(p);

export interface Device {
  deviceId: string;
  label: string;
}

export type MicPermission = 'unknown' | 'granted' | 'blocked' | 'missing' | 'busy' | 'error';

export interface DeviceState {
  mics: readonly Device[];
  speakers: readonly Device[];
  labelled: boolean;
  permission: MicPermission;
  quick: { anchor: DOMRect | null; kind: 'input' | 'output' } | null;
}

export const deviceStore = createStore<DeviceState>({ mics: [], speakers: [], labelled: false, permission: 'unknown', quick: null });

// guild key → user id → the host's last speaking flag
export const relayedStore = createStore<Readonly<Record<string, Readonly<Record<string, boolean>>>>>({});
