// The video half of the media-server room, as the video controller sees it.
// The voice client's room hands it out (./livekit in the voice feature is the
// one module that reaches the client library); tests play it with a script.
import type { CameraPreset, ScreenPlan, TileSource } from './model';
import type { ShareCodec } from './codec';

export interface VideoTrackHandle {
  readonly mediaStreamTrack: MediaStreamTrack;
  attach(el: HTMLVideoElement): void;
  detach(el: HTMLVideoElement): void;
}

export interface RemoteVideo {
  identity: string;
  source: TileSource;
  trackSid: string;
  muted: boolean;
  // false when the publisher sends a single layer
  layered: boolean;
  // what this page asked of the server
  subscribed: boolean;
  track: VideoTrackHandle | null;
}

export interface LocalVideo {
  source: TileSource;
  trackSid: string;
  muted: boolean;
  track: VideoTrackHandle | null;
}

export interface VideoRights {
  canPublish: boolean;
  canSubscribe: boolean;
  camera: boolean;
  screen: boolean;
}

export interface CameraSetup {
  // null for the browser's default device
  deviceId: string | null;
  preset: CameraPreset;
}

// A screen capture before it is published: its own tracks, so that a failed
// publish can stop them.
export interface ScreenCapture {
  video: MediaStreamTrack;
  audio: MediaStreamTrack | null;
  width: number;
  height: number;
  frameRate: number | null;
  surface: string | null;
}

export type VideoEvent =
  | { type: 'changed' }
  | { type: 'rights' }
  | { type: 'reconnecting' }
  | { type: 'reconnected' }
  | { type: 'localPublished'; source: TileSource }
  | { type: 'screenEnded' };

export interface Floor {
  width: number;
  height: number;
}

export interface VideoRoom {
  rights(): VideoRights;
  // the other participants' identities
  participants(): string[];
  remote(): RemoteVideo[];
  local(): LocalVideo[];
  // Captures and publishes the camera with the preset's layers.
  enableCamera(setup: CameraSetup): Promise<void>;
  // Unpublishes and stops the camera.
  disableCamera(): Promise<void>;
  switchCamera(deviceId: string | null): Promise<void>;
  captureScreen(options: DisplayMediaStreamOptions): Promise<ScreenCapture>;
  publishScreen(capture: ScreenCapture, plan: ScreenPlan, codec: ShareCodec): Promise<void>;
  // Sets the published share's sender to this bit rate.
  setScreenBitrate(bps: number): Promise<void>;
  // Unpublishes and stops the share and its sound.
  stopScreen(): Promise<void>;
  // A remote screen share's sound follows its picture.
  setSubscribed(trackSid: string, on: boolean): void;
  setLayer(trackSid: string, layer: number): void;
  // The least size the adaptive stream asks for this track, or none.
  setFloor(trackSid: string, floor: Floor | null): void;
  on(handler: (ev: VideoEvent) => void): () => void;
}
