// The seam between the voice controller and the media-server client. The
// client lives in its own chunk (./livekit), loaded on first use; nothing
// else in the pages imports it.
import type { CaptureOptions } from './processing';
import type { VideoRoom } from '../video/seam';

export type TrackSource = 'microphone' | 'screen_share_audio' | 'camera' | 'screen_share' | 'unknown';

export type RoomEvent =
  | { type: 'reconnecting' }
  | { type: 'reconnected' }
  | { type: 'disconnected' }
  | { type: 'permissions'; canPublish: boolean; canSubscribe: boolean }
  | { type: 'micError'; error: unknown }
  | { type: 'playback'; allowed: boolean }
  | { type: 'localTrackUnpublished' }
  | { type: 'trackPublished'; identity: string; source: TrackSource }
  | { type: 'trackSubscribed'; identity: string; source: TrackSource; attach: () => HTMLAudioElement; detach: () => void }
  | { type: 'trackUnsubscribed'; identity: string; source: TrackSource }
  | { type: 'participantDisconnected'; identity: string };

export interface IceStats {
  rttMs: number | null;
  candidateType: string | null;
  protocol: string | null;
}

export interface RoomSetup {
  micId: string | null;
  speakerId: string | null;
  capture: CaptureOptions;
}

export interface VoiceRoom {
  readonly identity: string;
  connect(url: string, token: string): Promise<void>;
  disconnect(): Promise<void>;
  canPublish(): boolean;
  canSubscribe(): boolean;
  canPlaybackAudio(): boolean;
  startAudio(): Promise<void>;
  // Creates and publishes the microphone (with the processor when wanted),
  // or unmutes the published one.
  enableMicrophone(capture: CaptureOptions): Promise<void>;
  disableMicrophone(): Promise<void>;
  // Gate: the published track stays, only what it sends changes.
  setTransmitting(on: boolean): void;
  // Applies new capture options to the live microphone without republishing.
  updateCapture(capture: CaptureOptions): Promise<void>;
  // Subscribes or unsubscribes every remote microphone.
  setSubscribed(on: boolean): void;
  switchDevice(kind: 'audioinput' | 'audiooutput', deviceId: string): Promise<void>;
  // The microphone's own level (0 to 1), or null without a measurement.
  micLevel(): Promise<number | null>;
  // The received level (0 to 1) of each subscribed remote microphone.
  remoteLevels(): Promise<Map<string, number>>;
  // The gate's level (0 to 100) from a copy of the raw microphone, or null without a meter.
  gateLevel(): number | null;
  iceStats(): Promise<IceStats | null>;
  on(handler: (ev: RoomEvent) => void): void;
  // The room's cameras and screen shares; a client without video has none.
  video?(): VideoRoom;
}

export interface VoiceClient {
  createRoom(setup: RoomSetup): VoiceRoom;
}

let loading: Promise<VoiceClient> | null = null;

export function loadClient(): Promise<VoiceClient> {
  loading ??= import('./livekit').then((m) => m.client).catch((e: unknown) => {
    loading = null; // a failed load may be tried again
    throw e;
  });
  return loading;
}
