// The media-server client behind the seam of ./client: one room per
// connection attempt, its events as ours, the microphone with the
// `brindle-noise` processor. This module is its own chunk, loaded on first use.
import {
  ConnectionError,
  ConnectionErrorReason,
  createLocalAudioTrack,
  LocalAudioTrack,
  RemoteAudioTrack,
  Room,
  RoomEvent as LkEvent,
  Track,
  type AudioCaptureOptions,
  type RemoteTrack,
  type RemoteTrackPublication,
  type TrackPublication,
  type Participant,
} from 'livekit-client';
import { VoiceConnectError } from './classify';
import type { IceStats, RoomEvent, RoomSetup, TrackSource, VoiceClient, VoiceRoom } from './client';
import { levelFromPeak, peakOf } from './gate';
import { attachProcessor, updateProcessor, type NoiseProcessor } from './processor';
import { hasProcessing, type CaptureOptions } from './processing';

const PEER_CONNECTION_MS = 12_000;
const SIGNAL_MS = 10_000;
const METER_SIZE = 1024;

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

// The selected candidate pair's round trip in a peer connection's report.
export function iceOf(report: RTCStatsReport | undefined): IceStats | null {
  if (!report) return null;
  let pairId: string | null = null;
  const all = new Map<string, Record<string, unknown>>();
  report.forEach((s: Record<string, unknown>) => {
    all.set(s.id as string, s);
    if (s.type === 'transport' && typeof s.selectedCandidatePairId === 'string') pairId = s.selectedCandidatePairId;
  });
  let pair = pairId ? all.get(pairId) : undefined;
  if (!pair) for (const s of all.values()) if (s.type === 'candidate-pair' && (s.selected === true || (s.nominated === true && s.state === 'succeeded'))) pair = s;
  if (!pair) return null;
  const remote = all.get(pair.remoteCandidateId as string);
  const rtt = typeof pair.currentRoundTripTime === 'number' ? pair.currentRoundTripTime * 1000 : null;
  return { rttMs: rtt, candidateType: (remote?.candidateType as string | undefined) ?? null, protocol: (remote?.protocol as string | undefined) ?? null };
}

function levelIn(report: RTCStatsReport | undefined, type: 'media-source' | 'inbound-rtp'): number | null {
  let level: number | null = null;
  report?.forEach((s: Record<string, unknown>) => {
    if (s.type === type && s.kind === 'audio' && typeof s.audioLevel === 'number') level = s.audioLevel;
  });
  return level;
}

class LiveRoom implements VoiceRoom {
  private readonly room: Room;
  private handlers: ((ev: RoomEvent) => void)[] = [];
  private mic: LocalAudioTrack | null = null;
  private processor: NoiseProcessor | null = null;
  private meterCtx: AudioContext | null = null;
  private meter: { analyser: AnalyserNode; copy: MediaStreamTrack; buf: Float32Array<ArrayBuffer> } | null = null;
  private asked = false;
  private wantSubscribed = true;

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
    await this.room.disconnect();
    this.processor = null;
    this.mic = null;
    void this.meterCtx?.close().catch(() => {});
    this.meterCtx = null;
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

  async micLevel(): Promise<number | null> {
    return levelIn(await this.mic?.getRTCStatsReport(), 'media-source');
  }

  async remoteLevels(): Promise<Map<string, number>> {
    const out = new Map<string, number>();
    for (const p of this.room.remoteParticipants.values()) {
      for (const pub of p.audioTrackPublications.values()) {
        if (pub.source !== Track.Source.Microphone || !pub.track) continue;
        const level = levelIn(await (pub as TrackPublication).track!.getRTCStatsReport(), 'inbound-rtp');
        if (level !== null) out.set(p.identity, level);
      }
    }
    return out;
  }

  async iceStats(): Promise<IceStats | null> {
    const reports: (RTCStatsReport | undefined)[] = [await this.mic?.getRTCStatsReport()];
    for (const p of this.room.remoteParticipants.values()) {
      const pub = [...p.audioTrackPublications.values()].find((x) => x.track);
      if (pub?.track) {
        reports.push(await pub.track.getRTCStatsReport());
        break;
      }
    }
    let best: IceStats | null = null;
    for (const r of reports) {
      const s = iceOf(r);
      if (s && s.rttMs !== null && (best === null || best.rttMs === null || s.rttMs > best.rttMs)) best = s;
      else if (s && !best) best = s;
    }
    return best;
  }

  gateLevel(): number | null {
    const m = this.meter;
    if (!m) return null;
    m.analyser.getFloatTimeDomainData(m.buf);
    return levelFromPeak(peakOf(m.buf));
  }

  private startMeter(track: MediaStreamTrack): void {
    this.stopMeter();
    try {
      this.meterCtx ??= new AudioContext();
      const copy = track.clone();
      const analyser = this.meterCtx.createAnalyser();
      analyser.fftSize = METER_SIZE;
      this.meterCtx.createMediaStreamSource(new MediaStream([copy])).connect(analyser);
      this.meter = { analyser, copy, buf: new Float32Array(METER_SIZE) };
    } catch {
      this.meter = null;
    }
  }

  private stopMeter(): void {
    this.meter?.copy.stop();
    this.meter = null;
  }
}

export const client: VoiceClient = {
  createRoom: (setup) => new LiveRoom(setup),
};
