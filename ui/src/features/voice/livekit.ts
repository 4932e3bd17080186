// The media-server client behind the seam of ./client: one room per
// connection attempt, its events as ours, the microphone with the
// `brindle-noise` processor. This module is its own chunk, loaded on first use.
import {
  ConnectionError,
  ConnectionErrorReason,
  createLocalAudioTrack,
  LocalAudioTrack,
  LocalVideoTrack,
  RemoteAudioTrack,
  RemoteVideoTrack,
  Room,
  RoomEvent as LkEvent,
  Track,
  VideoPreset,
  VideoQuality,
  type AudioCaptureOptions,
  type ElementInfo,
  type RemoteTrack,
  type RemoteTrackPublication,
  type TrackPublication,
  type Participant,
} from 'livekit-client';
import { holdMeasuringContext, type ContextHold } from '../../media/audioContext';
import type { CameraSetup, Floor, LocalVideo, RemoteVideo, ScreenCapture, VideoEvent, VideoRights, VideoRoom, VideoTrackHandle } from '../video/seam';
import type { ScreenPlan, TileSource } from '../video/model';
import type { ShareCodec } from '../video/codec';
import { VoiceConnectError } from './classify';
import type { IceStats, RoomEvent, RoomSetup, TrackSource, VoiceClient, VoiceRoom } from './client';
import { levelFromPeak, peakOf } from './gate';
import { IceReader } from './ice';
import { attachProcessor, rememberInEffect, updateProcessor, type NoiseProcessor } from './processor';
import { hasProcessing, type CaptureOptions } from './processing';

const PEER_CONNECTION_MS = 12_000;
const SIGNAL_MS = 10_000;
// about 85 ms at 48 kHz, the span the statistics take a level over
const LEVEL_SIZE = 4096;
// the gate's span, the newest 21 ms of it
const GATE_SIZE = 1024;

const sourceOf = (s: Track.Source): TrackSource =>
  s === Track.Source.Microphone ? 'microphone' : s === Track.Source.ScreenShareAudio ? 'screen_share_audio' : s === Track.Source.Camera ? 'camera' : s === Track.Source.ScreenShare ? 'screen_share' : 'unknown';

function browserOptions(c: CaptureOptions): AudioCaptureOptions {
  return { echoCancellation: c.echoCancellation, noiseSuppression: c.noiseSuppression, autoGainControl: c.autoGainControl, ...(c.deviceId ? { deviceId: c.deviceId } : {}) };
}

function connectError(e: unknown): unknown {
  if (e instanceof ConnectionError) {
    const status = typeof e.status === 'number' ? e.status : null;
    return new VoiceConnectError(e.message, e.reason === ConnectionErrorReason.NotAllowed, status);
  }
  return e;
}

function levelIn(report: RTCStatsReport | undefined, type: 'media-source' | 'inbound-rtp'): number | null {
  let level: number | null = null;
  report?.forEach((s: Record<string, unknown>) => {
    if (s.type === type && s.kind === 'audio' && typeof s.audioLevel === 'number') level = s.audioLevel;
  });
  return level;
}

// The peak (0 to 1) of a sound's last samples, read into the caller's
// buffer of LEVEL_SIZE; null while its context does not run.
class LevelTap {
  private constructor(
    private readonly hold: ContextHold,
    private readonly analyser: AnalyserNode,
    private readonly source: MediaStreamAudioSourceNode,
  ) {}

  static open(track: MediaStreamTrack): LevelTap | null {
    let hold: ContextHold | null = null;
    try {
      hold = holdMeasuringContext();
      const source = hold.ctx.createMediaStreamSource(new MediaStream([track]));
      const analyser = hold.ctx.createAnalyser();
      analyser.fftSize = LEVEL_SIZE;
      source.connect(analyser);
      return new LevelTap(hold, analyser, source);
    } catch {
      hold?.release();
      return null;
    }
  }

  peak(buf: Float32Array<ArrayBuffer>, last = LEVEL_SIZE): number | null {
    if (this.hold.ctx.state !== 'running') return null;
    this.analyser.getFloatTimeDomainData(buf);
    // the newest samples are at the end
    return peakOf(last < buf.length ? buf.subarray(buf.length - last) : buf);
  }

  close(): void {
    this.source.disconnect();
    this.analyser.disconnect();
    this.hold.release();
  }
}

class LiveRoom implements VoiceRoom {
  private readonly room: Room;
  private handlers: ((ev: RoomEvent) => void)[] = [];
  private mic: LocalAudioTrack | null = null;
  private processor: NoiseProcessor | null = null;
  private meter: { level: LevelTap; copy: MediaStreamTrack } | null = null;
  private readonly taps = new Map<string, LevelTap>();
  private readonly levelBuf = new Float32Array(LEVEL_SIZE);
  // the sending connection's and the receiving one's
  private readonly iceOut = new IceReader();
  private readonly iceIn = new IceReader();
  private asked = false;
  private wantSubscribed = true;
  private videoPart: LiveVideo | null = null;

  constructor(private readonly setup: RoomSetup) {
    this.room = new Room({
      adaptiveStream: true,
      dynacast: true,
      disconnectOnPageLeave: true,
      audioCaptureDefaults: browserOptions(setup.capture),
      ...(setup.speakerId ? { audioOutput: { deviceId: setup.speakerId } } : {}),
    });
    const r = this.room;
    r.on(LkEvent.Reconnecting, () => this.emit({ type: 'reconnecting' }));
    r.on(LkEvent.SignalReconnecting, () => this.emit({ type: 'reconnecting' }));
    r.on(LkEvent.Reconnected, () => this.emit({ type: 'reconnected' }));
    r.on(LkEvent.Disconnected, () => {
      if (!this.asked) this.emit({ type: 'disconnected' });
    });
    r.on(LkEvent.ParticipantPermissionsChanged, (_prev: unknown, p: Participant) => {
      if (p === r.localParticipant) this.emit({ type: 'permissions', canPublish: this.canPublish(), canSubscribe: this.canSubscribe() });
    });
    r.on(LkEvent.LocalTrackUnpublished, (pub: TrackPublication) => {
      // The server took the microphone (a withdrawn publish right): the
      // client stopped it, so the next enable publishes a new one.
      if (this.mic && (pub.track === this.mic || pub.source === Track.Source.Microphone)) {
        this.stopMeter();
        this.mic = null;
        this.processor = null;
      }
      this.emit({ type: 'localTrackUnpublished' });
    });
    r.on(LkEvent.MediaDevicesError, (error: Error, kind?: MediaDeviceKind) => {
      if (kind === undefined || kind === 'audioinput') this.emit({ type: 'micError', error });
    });
    r.on(LkEvent.AudioPlaybackStatusChanged, () => this.emit({ type: 'playback', allowed: r.canPlaybackAudio }));
    r.on(LkEvent.TrackPublished, (pub: RemoteTrackPublication, p: Participant) => {
      if (pub.source === Track.Source.Microphone) pub.setSubscribed(this.wantSubscribed);
      this.emit({ type: 'trackPublished', identity: p.identity, source: sourceOf(pub.source) });
    });
    r.on(LkEvent.TrackSubscribed, (track: RemoteTrack, pub: RemoteTrackPublication, p: Participant) => {
      if (track.kind !== Track.Kind.Audio) return;
      const audio = track as RemoteAudioTrack;
      // the client's bitrate monitor takes a statistics report of every
      // remote sound every 2 s, for a figure nothing here reads; its
      // reports pile up in native memory like the levels' did
      audio.stopMonitor();
      this.emit({
        type: 'trackSubscribed',
        identity: p.identity,
        source: sourceOf(pub.source),
        attach: () => audio.attach() as HTMLAudioElement,
        detach: () => void audio.detach(),
      });
    });
    r.on(LkEvent.TrackUnsubscribed, (track: RemoteTrack, pub: RemoteTrackPublication, p: Participant) => {
      if (track.kind === Track.Kind.Audio) this.emit({ type: 'trackUnsubscribed', identity: p.identity, source: sourceOf(pub.source) });
    });
    r.on(LkEvent.ParticipantDisconnected, (p: Participant) => this.emit({ type: 'participantDisconnected', identity: p.identity }));
  }

  get identity(): string {
    return this.room.localParticipant.identity;
  }

  video(): VideoRoom {
    return (this.videoPart ??= new LiveVideo(this.room));
  }

  private emit(ev: RoomEvent): void {
    for (const h of this.handlers) h(ev);
  }

  on(h: (ev: RoomEvent) => void): void {
    this.handlers.push(h);
  }

  async connect(url: string, token: string): Promise<void> {
    try {
      await this.room.connect(url, token, { autoSubscribe: false, rtcConfig: { iceServers: [] }, peerConnectionTimeout: PEER_CONNECTION_MS, websocketTimeout: SIGNAL_MS, maxRetries: 0 });
    } catch (e) {
      throw connectError(e);
    }
  }

  async disconnect(): Promise<void> {
    this.asked = true;
    this.stopMeter();
    this.closeTaps();
    await this.room.disconnect();
    this.processor = null;
    this.mic = null;
  }

  canPublish(): boolean {
    return this.room.localParticipant.permissions?.canPublish ?? true;
  }

  canSubscribe(): boolean {
    return this.room.localParticipant.permissions?.canSubscribe ?? true;
  }

  canPlaybackAudio(): boolean {
    return this.room.canPlaybackAudio;
  }

  startAudio(): Promise<void> {
    return this.room.startAudio();
  }

  async enableMicrophone(capture: CaptureOptions): Promise<void> {
    if (this.mic) {
      await this.mic.unmute();
      return;
    }
    const track = await createLocalAudioTrack(browserOptions(capture));
    if (capture.processing && hasProcessing(capture.processing)) this.processor = await attachProcessor(track, capture.processing, capture);
    await this.room.localParticipant.publishTrack(track, { source: Track.Source.Microphone });
    rememberInEffect(track, capture);
    this.mic = track;
    this.startMeter(track.mediaStreamTrack);
  }

  async disableMicrophone(): Promise<void> {
    await this.mic?.mute();
  }

  setTransmitting(on: boolean): void {
    const t = this.mic;
    if (!t) return;
    const sent = t.getProcessor()?.processedTrack ?? t.mediaStreamTrack;
    sent.enabled = on;
  }

  async updateCapture(capture: CaptureOptions): Promise<void> {
    const t = this.mic;
    if (!t) return;
    this.processor = await updateProcessor(t, this.processor, capture);
    this.startMeter(t.mediaStreamTrack);
  }

  setSubscribed(on: boolean): void {
    this.wantSubscribed = on;
    for (const p of this.room.remoteParticipants.values()) {
      for (const pub of p.audioTrackPublications.values()) if (pub.source === Track.Source.Microphone) pub.setSubscribed(on);
    }
  }

  async switchDevice(kind: 'audioinput' | 'audiooutput', deviceId: string): Promise<void> {
    await this.room.switchActiveDevice(kind, deviceId);
    if (kind === 'audioinput' && this.mic) this.startMeter(this.mic.mediaStreamTrack);
  }

  // The speaking levels are read from the sound itself, ten and four
  // times a second: a statistics report holds native memory the script
  // heap does not count, so reports made that often pile up for minutes
  // (tens of megabytes a minute with nine speakers) until a full
  // collection, and a whole connection's report takes long to walk.
  // Reports remain the way only while an audio context does not run.
  async micLevel(): Promise<number | null> {
    const mic = this.mic;
    if (!mic) return null;
    const chain = this.processor?.chain;
    const peak = chain ? chain.sentPeak() : (this.meter?.level.peak(this.levelBuf) ?? null);
    if (peak !== null) return peak;
    return levelIn(await mic.getRTCStatsReport(), 'media-source');
  }

  async remoteLevels(): Promise<Map<string, number>> {
    const out = new Map<string, number>();
    const seen = new Set<string>();
    const unread = new Map<string, string>();
    for (const p of this.room.remoteParticipants.values()) {
      for (const pub of p.audioTrackPublications.values()) {
        if (pub.source !== Track.Source.Microphone || !pub.track) continue;
        const track = pub.track.mediaStreamTrack;
        seen.add(track.id);
        let tap = this.taps.get(track.id);
        if (!tap) {
          tap = LevelTap.open(track) ?? undefined;
          if (tap) this.taps.set(track.id, tap);
        }
        const peak = tap?.peak(this.levelBuf) ?? null;
        if (peak === null) unread.set(track.id, p.identity);
        else out.set(p.identity, Math.max(out.get(p.identity) ?? 0, peak));
      }
    }
    for (const [id, tap] of this.taps) {
      if (seen.has(id)) continue;
      tap.close();
      this.taps.delete(id);
    }
    if (unread.size) {
      // one report of the connection that receives (the publisher's when
      // the client runs a single one)
      const pcs = this.room.engine?.pcManager;
      const report = await (pcs?.subscriber ?? pcs?.publisher)?.getStats();
      report?.forEach((s: Record<string, unknown>) => {
        if (s.type !== 'inbound-rtp' || s.kind !== 'audio' || typeof s.audioLevel !== 'number') return;
        const identity = unread.get(String(s.trackIdentifier));
        if (identity !== undefined) out.set(identity, Math.max(out.get(identity) ?? 0, s.audioLevel));
      });
    }
    return out;
  }

  private closeTaps(): void {
    for (const tap of this.taps.values()) tap.close();
    this.taps.clear();
  }

  async iceStats(): Promise<IceStats | null> {
    const found: (IceStats | null)[] = [this.iceOut.read(await this.mic?.getRTCStatsReport())];
    for (const p of this.room.remoteParticipants.values()) {
      const pub = [...p.audioTrackPublications.values()].find((x) => x.track);
      if (pub?.track) {
        found.push(this.iceIn.read(await pub.track.getRTCStatsReport()));
        break;
      }
    }
    let best: IceStats | null = null;
    for (const s of found) {
      if (s && s.rttMs !== null && (best === null || best.rttMs === null || s.rttMs > best.rttMs)) best = s;
      else if (s && !best) best = s;
    }
    return best;
  }

  gateLevel(): number | null {
    const peak = this.meter?.level.peak(this.levelBuf, GATE_SIZE) ?? null;
    return peak === null ? null : levelFromPeak(peak);
  }

  // A copy of the microphone, so that the gate still hears it while it
  // keeps the sent track disabled.
  private startMeter(track: MediaStreamTrack): void {
    this.stopMeter();
    let copy: MediaStreamTrack | null = null;
    try {
      copy = track.clone();
      const level = LevelTap.open(copy);
      if (level) this.meter = { level, copy };
      else copy.stop();
    } catch {
      copy?.stop();
      this.meter = null;
    }
  }

  private stopMeter(): void {
    this.meter?.level.close();
    this.meter?.copy.stop();
    this.meter = null;
  }
}

// Room-side sources of the protocol's permission list.
const SOURCE_CAMERA = 1;
const SOURCE_SCREEN = 3;

const videoSourceOf = (s: Track.Source): TileSource | null => (s === Track.Source.Camera ? 'camera' : s === Track.Source.ScreenShare ? 'screen_share' : null);

const QUALITY_OF_LAYER = [VideoQuality.LOW, VideoQuality.MEDIUM, VideoQuality.HIGH] as const;

// The adaptive stream takes the largest of the sizes it observes; this one
// stands for the least size a tile needs, whatever its element measures.
class FloorInfo implements ElementInfo {
  readonly element = {};
  visible = true;
  pictureInPicture = false;
  visibilityChangedAt: number | undefined = undefined;
  handleResize?: () => void;
  handleVisibilityChanged?: () => void;
  constructor(public floor: Floor) {}
  width(): number {
    return this.floor.width;
  }
  height(): number {
    return this.floor.height;
  }
  observe(): void {}
  stopObserving(): void {}
}

const handles = new WeakMap<Track, VideoTrackHandle>();

function handleOf(t: Track | undefined): VideoTrackHandle | null {
  if (!t) return null;
  let h = handles.get(t);
  if (!h) {
    h = {
      mediaStreamTrack: t.mediaStreamTrack,
      attach: (el) => void t.attach(el),
      detach: (el) => void t.detach(el),
    };
    handles.set(t, h);
  }
  return h;
}

// A starved machine can take seconds for the first frame, and the settings'
// size before it is the asked box, which would plan too high a bit rate.
const FIRST_FRAME_WAIT_MS = 5000;

// The size of a track's first frame, or null when none comes in time.
function firstFrameSize(track: MediaStreamTrack): Promise<{ width: number; height: number } | null> {
  const el = document.createElement('video');
  el.muted = true;
  el.srcObject = new MediaStream([track]);
  return new Promise((resolve) => {
    const done = (size: { width: number; height: number } | null) => {
      clearTimeout(timer);
      el.pause();
      el.srcObject = null;
      resolve(size);
    };
    const timer = setTimeout(() => done(null), FIRST_FRAME_WAIT_MS);
    el.addEventListener('loadedmetadata', () => done(el.videoWidth > 0 && el.videoHeight > 0 ? { width: el.videoWidth, height: el.videoHeight } : null), { once: true });
    void el.play().catch(() => {});
  });
}

class LiveVideo implements VideoRoom {
  private handlers: ((ev: VideoEvent) => void)[] = [];
  private want = new Map<string, boolean>();
  private floors = new Map<string, { track: RemoteVideoTrack; info: FloorInfo }>();
  private screen: { video: LocalVideoTrack; audio: LocalAudioTrack | null } | null = null;

  constructor(private readonly room: Room) {
    const r = room;
    const changed = () => this.emit({ type: 'changed' });
    const remoteVideo = (pub: TrackPublication) => videoSourceOf(pub.source) !== null;
    r.on(LkEvent.TrackPublished, (pub: RemoteTrackPublication, p: Participant) => {
      if (pub.source === Track.Source.ScreenShareAudio) {
        // the share's sound follows its picture
        const screen = [...p.trackPublications.values()].find((x) => x.source === Track.Source.ScreenShare);
        pub.setSubscribed(screen ? this.want.get(screen.trackSid) === true : false);
      }
      if (remoteVideo(pub)) changed();
    });
    r.on(LkEvent.TrackUnpublished, (pub: RemoteTrackPublication) => {
      if (!remoteVideo(pub)) return;
      this.want.delete(pub.trackSid);
      this.floors.delete(pub.trackSid);
      changed();
    });
    for (const ev of [LkEvent.TrackSubscribed, LkEvent.TrackUnsubscribed] as const) {
      r.on(ev, (_t: RemoteTrack, pub: RemoteTrackPublication) => {
        if (remoteVideo(pub)) changed();
      });
    }
    for (const ev of [LkEvent.TrackMuted, LkEvent.TrackUnmuted] as const) {
      r.on(ev, (pub: TrackPublication) => {
        if (remoteVideo(pub)) changed();
      });
    }
    r.on(LkEvent.ParticipantConnected, changed);
    r.on(LkEvent.ParticipantDisconnected, changed);
    r.on(LkEvent.LocalTrackPublished, (pub: TrackPublication) => {
      const source = videoSourceOf(pub.source);
      if (!source) return;
      changed();
      this.emit({ type: 'localPublished', source });
    });
    r.on(LkEvent.LocalTrackUnpublished, (pub: TrackPublication) => {
      if (videoSourceOf(pub.source)) changed();
    });
    r.on(LkEvent.ParticipantPermissionsChanged, (_prev: unknown, p: Participant) => {
      if (p === r.localParticipant) this.emit({ type: 'rights' });
    });
    r.on(LkEvent.Reconnecting, () => this.emit({ type: 'reconnecting' }));
    r.on(LkEvent.Reconnected, () => this.emit({ type: 'reconnected' }));
  }

  private emit(ev: VideoEvent): void {
    for (const h of [...this.handlers]) h(ev);
  }

  on(h: (ev: VideoEvent) => void): () => void {
    this.handlers.push(h);
    return () => {
      this.handlers = this.handlers.filter((x) => x !== h);
    };
  }

  rights(): VideoRights {
    const p = this.room.localParticipant.permissions;
    const canPublish = p?.canPublish ?? true;
    const sources = (p?.canPublishSources ?? []) as number[];
    const may = (s: number) => canPublish && (sources.length === 0 || sources.includes(s));
    return { canPublish, canSubscribe: p?.canSubscribe ?? true, camera: may(SOURCE_CAMERA), screen: may(SOURCE_SCREEN) };
  }

  participants(): string[] {
    return [...this.room.remoteParticipants.values()].map((p) => p.identity);
  }

  remote(): RemoteVideo[] {
    const out: RemoteVideo[] = [];
    for (const p of this.room.remoteParticipants.values()) {
      for (const pub of p.videoTrackPublications.values()) {
        const source = videoSourceOf(pub.source);
        if (!source) continue;
        const layers = pub.trackInfo?.layers?.length ?? 0;
        out.push({
          identity: p.identity,
          source,
          trackSid: pub.trackSid,
          muted: pub.isMuted,
          layered: pub.simulcasted === true || layers > 1,
          subscribed: this.want.get(pub.trackSid) === true,
          track: handleOf(pub.videoTrack),
        });
      }
    }
    return out;
  }

  local(): LocalVideo[] {
    const out: LocalVideo[] = [];
    for (const source of [Track.Source.Camera, Track.Source.ScreenShare]) {
      const pub = this.room.localParticipant.getTrackPublication(source);
      if (!pub) continue;
      out.push({ source: videoSourceOf(source)!, trackSid: pub.trackSid, muted: pub.isMuted, track: handleOf(pub.track) });
    }
    return out;
  }

  async enableCamera(s: CameraSetup): Promise<void> {
    const p = s.preset;
    const layer = (l: { width: number; height: number; maxBitrate: number; maxFramerate: number }) => new VideoPreset(l.width, l.height, l.maxBitrate, l.maxFramerate);
    await this.room.localParticipant.setCameraEnabled(
      true,
      { ...(s.deviceId ? { deviceId: { exact: s.deviceId } } : {}), resolution: { ...p.capture } },
      { simulcast: true, videoEncoding: { maxBitrate: p.top.maxBitrate, maxFramerate: p.top.maxFramerate }, videoSimulcastLayers: p.layers.map(layer), videoCodec: p.codec, backupCodec: false, degradationPreference: p.degradation },
    );
  }

  async disableCamera(): Promise<void> {
    const pub = this.room.localParticipant.getTrackPublication(Track.Source.Camera);
    if (pub?.track) await this.room.localParticipant.unpublishTrack(pub.track as LocalVideoTrack, true);
  }

  async switchCamera(deviceId: string | null): Promise<void> {
    const ok = await this.room.switchActiveDevice('videoinput', deviceId ?? 'default', true);
    if (ok === false) throw new DOMException('the camera could not be switched', 'NotReadableError');
  }

  async captureScreen(options: DisplayMediaStreamOptions): Promise<ScreenCapture> {
    const stream = await navigator.mediaDevices.getDisplayMedia(options);
    const video = stream.getVideoTracks()[0];
    const audio = stream.getAudioTracks()[0] ?? null;
    if (!video) {
      for (const t of stream.getTracks()) t.stop();
      throw new DOMException('no picture was captured', 'NotFoundError');
    }
    video.contentHint = 'detail';
    video.addEventListener('ended', () => this.emit({ type: 'screenEnded' }), { once: true });
    const st = video.getSettings() as MediaTrackSettings & { displaySurface?: string };
    // until the first frame chromium reports the asked box as the capture's
    // size (3840 × 1080 for a 1920 × 1080 screen at 1080p60), so the plan is
    // made from the frames
    const framed = await firstFrameSize(video);
    return { video, audio, width: framed?.width ?? st.width ?? 0, height: framed?.height ?? st.height ?? 0, frameRate: st.frameRate ?? null, surface: st.displaySurface ?? null };
  }

  async publishScreen(c: ScreenCapture, plan: ScreenPlan, codec: ShareCodec): Promise<void> {
    if (c.width !== plan.width || c.height !== plan.height) await c.video.applyConstraints({ width: { max: plan.width }, height: { max: plan.height }, frameRate: { max: plan.fps } }).catch(() => {});
    const lp = this.room.localParticipant;
    const video = new LocalVideoTrack(c.video, undefined, true);
    const audio = c.audio ? new LocalAudioTrack(c.audio, undefined, true) : null;
    // both at once: the sender is raised once this resolves, and the sound
    // published after the picture kept it at its start rate for a
    // negotiation more
    const results = await Promise.allSettled([
      lp.publishTrack(video, { source: Track.Source.ScreenShare, videoCodec: codec, backupCodec: false, simulcast: false, screenShareEncoding: { maxBitrate: plan.startBitrate, maxFramerate: plan.fps }, degradationPreference: plan.degradation }),
      ...(audio ? [lp.publishTrack(audio, { source: Track.Source.ScreenShareAudio, dtx: false, red: false })] : []),
    ]);
    const failed = results.find((r): r is PromiseRejectedResult => r.status === 'rejected');
    if (failed) {
      await lp.unpublishTrack(video, false).catch(() => {});
      if (audio) await lp.unpublishTrack(audio, false).catch(() => {});
      throw failed.reason;
    }
    this.screen = { video, audio };
  }

  async setScreenBitrate(bps: number): Promise<void> {
    const sender = this.room.localParticipant.getTrackPublication(Track.Source.ScreenShare)?.track?.sender;
    if (!sender) throw new Error('the share has no sender yet');
    const params = sender.getParameters();
    if (!params.encodings?.length) throw new Error('the share has no encoding yet');
    for (const e of params.encodings) e.maxBitrate = bps;
    await sender.setParameters(params);
  }

  async stopScreen(): Promise<void> {
    const lp = this.room.localParticipant;
    const tracks = [lp.getTrackPublication(Track.Source.ScreenShare)?.track, lp.getTrackPublication(Track.Source.ScreenShareAudio)?.track, this.screen?.video, this.screen?.audio ?? undefined];
    this.screen = null;
    for (const t of new Set(tracks)) {
      if (!t) continue;
      await lp.unpublishTrack(t as LocalVideoTrack, true).catch(() => {});
      t.mediaStreamTrack.stop();
    }
  }

  setSubscribed(trackSid: string, on: boolean): void {
    this.want.set(trackSid, on);
    for (const p of this.room.remoteParticipants.values()) {
      const pub = p.trackPublications.get(trackSid);
      if (!pub) continue;
      pub.setSubscribed(on);
      if (pub.source === Track.Source.ScreenShare) for (const a of p.audioTrackPublications.values()) if (a.source === Track.Source.ScreenShareAudio) a.setSubscribed(on);
      if (!on) this.floors.delete(trackSid);
    }
  }

  setLayer(trackSid: string, layer: number): void {
    for (const p of this.room.remoteParticipants.values()) p.trackPublications.get(trackSid)?.setVideoQuality(QUALITY_OF_LAYER[Math.max(0, Math.min(2, layer))]!);
  }

  setFloor(trackSid: string, floor: Floor | null): void {
    const old = this.floors.get(trackSid);
    let track: RemoteVideoTrack | undefined;
    for (const p of this.room.remoteParticipants.values()) {
      const t = p.trackPublications.get(trackSid)?.videoTrack;
      if (t instanceof RemoteVideoTrack) track = t;
    }
    if (old && (old.track !== track || !floor)) {
      old.track.stopObservingElementInfo(old.info);
      this.floors.delete(trackSid);
    }
    if (!floor || !track) return;
    const cur = this.floors.get(trackSid);
    if (cur) {
      cur.info.floor = floor;
      cur.info.handleResize?.();
      return;
    }
    const info = new FloorInfo(floor);
    track.observeElementInfo(info);
    this.floors.set(trackSid, { track, info });
  }
}

export const client: VoiceClient = {
  createRoom: (setup) => new LiveRoom(setup),
};
