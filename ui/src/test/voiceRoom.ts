// A scripted room for the controller's tests: every call is recorded and
// the test decides how connecting and the microphone behave.
import type { RoomEvent, RoomSetup, VoiceClient, VoiceRoom, IceStats } from '../features/voice/client';
import type { CaptureOptions } from '../features/voice/processing';

export type ConnectScript = 'ok' | 'hang' | { fail: unknown };

export class FakeRoom implements VoiceRoom {
  identity = 'me';
  calls: string[] = [];
  publish = true;
  subscribe = true;
  playback = true;
  micFailure: unknown = null;
  level: number | null = 0;
  levels = new Map<string, number>();
  ice: IceStats | null = null;
  transmitting = false;
  subscribedAll: boolean | null = null;
  private handlers: ((ev: RoomEvent) => void)[] = [];

  constructor(
    readonly setup: RoomSetup,
    private readonly script: ConnectScript,
  ) {}

  connect(url: string, token: string): Promise<void> {
    this.calls.push(`connect ${url} ${token}`);
    if (this.script === 'ok') return Promise.resolve();
    if (this.script === 'hang') return new Promise(() => {});
    return Promise.reject(this.script.fail);
  }
  disconnect(): Promise<void> {
    this.calls.push('disconnect');
    return Promise.resolve();
  }
  canPublish = () => this.publish;
  canSubscribe = () => this.subscribe;
  canPlaybackAudio = () => this.playback;
  startAudio(): Promise<void> {
    this.calls.push('startAudio');
    return Promise.resolve();
  }
  enableMicrophone(_c: CaptureOptions): Promise<void> {
    this.calls.push('mic on');
    return this.micFailure ? Promise.reject(this.micFailure) : Promise.resolve();
  }
  disableMicrophone(): Promise<void> {
    this.calls.push('mic off');
    return Promise.resolve();
  }
  setTransmitting(on: boolean): void {
    this.transmitting = on;
  }
  updateCapture(_c: CaptureOptions): Promise<void> {
    this.calls.push('capture');
    return Promise.resolve();
  }
  setSubscribed(on: boolean): void {
    this.subscribedAll = on;
    this.calls.push(on ? 'subscribe' : 'unsubscribe');
  }
  switchDevice(kind: string, id: string): Promise<void> {
    this.calls.push(`switch ${kind} ${id}`);
    return Promise.resolve();
  }
  micLevel = () => Promise.resolve(this.level);
  remoteLevels = () => Promise.resolve(this.levels);
  gateLevel: () => number | null = () => 100;
  iceStats = () => Promise.resolve(this.ice);
  on(h: (ev: RoomEvent) => void): void {
    this.handlers.push(h);
  }
  emit(ev: RoomEvent): void {
    for (const h of this.handlers) h(ev);
  }
}

export class FakeClient implements VoiceClient {
  rooms: FakeRoom[] = [];
  scripts: ConnectScript[] = [];
  prepare?: (r: FakeRoom) => void;

  createRoom(setup: RoomSetup): FakeRoom {
    const r = new FakeRoom(setup, this.scripts.shift() ?? 'ok');
    this.prepare?.(r);
    this.rooms.push(r);
    return r;
  }

  get last(): FakeRoom {
    return this.rooms.at(-1)!;
  }
}
