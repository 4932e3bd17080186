import { describe, expect, it, vi } from 'vitest';
import { VideoController, type VideoDeps } from './controller';
import { DEFAULT_VIDEO_PREFS, gridColumns, screenConstraints, type VideoPrefs } from './model';
import type { CameraSetup, LocalVideo, RemoteVideo, ScreenCapture, VideoEvent, VideoRights, VideoRoom } from './seam';

// A room that keeps what it was asked and answers from plain lists.
class FakeRoom implements VideoRoom {
  calls: string[] = [];
  remoteList: Omit<RemoteVideo, 'subscribed' | 'track'>[] = [];
  localList: LocalVideo[] = [];
  granted: VideoRights = { canPublish: true, canSubscribe: true, camera: true, screen: true };
  cameraFailures: string[] = [];
  want = new Map<string, boolean>();
  private handlers: ((ev: VideoEvent) => void)[] = [];
  emit(ev: VideoEvent): void {
    for (const h of this.handlers) h(ev);
  }
  on(h: (ev: VideoEvent) => void) {
    this.handlers.push(h);
    return () => {
      this.handlers = this.handlers.filter((x) => x !== h);
    };
  }
  rights() {
    return this.granted;
  }
  participants() {
    return this.remoteList.map((r) => r.identity);
  }
  remote(): RemoteVideo[] {
    return this.remoteList.map((r) => ({ ...r, subscribed: this.want.get(r.trackSid) === true, track: null }));
  }
  local() {
    return this.localList;
  }
  async enableCamera(s: CameraSetup) {
    this.calls.push(`camera ${s.deviceId ?? 'default'}`);
    const f = this.cameraFailures.shift();
    if (f) throw new DOMException('no', f);
    this.localList = [...this.localList, { source: 'camera', trackSid: 'TR_cam', muted: false, track: null }];
  }
  async disableCamera() {
    this.calls.push('camera off');
    this.localList = this.localList.filter((l) => l.source !== 'camera');
  }
  async switchCamera(id: string | null) {
    this.calls.push(`switch ${id ?? 'default'}`);
  }
  async captureScreen(): Promise<ScreenCapture> {
    throw new DOMException('no', 'NotAllowedError');
  }
  async publishScreen() {}
  async setScreenBitrate() {}
  async stopScreen() {}
  setSubscribed(sid: string, on: boolean) {
    this.calls.push(`${on ? 'subscribe' : 'unsubscribe'} ${sid}`);
    this.want.set(sid, on);
  }
  setLayer(sid: string, layer: number) {
    this.calls.push(`layer ${sid} ${layer}`);
  }
  setFloor() {}
}

function rig(over: Partial<VideoDeps> = {}, prefs: Partial<VideoPrefs> = {}) {
  let now = 100_000;
  const arms: string[] = [];
  const deps: VideoDeps = {
    arm: async (k) => void arms.push(k),
    autoWatch: () => false,
    deafened: () => false,
    loadPrefs: () => ({ ...DEFAULT_VIDEO_PREFS, ...prefs }),
    savePrefs: () => {},
    listCameras: async () => [{ deviceId: 'cam-a', label: 'A' }],
    setSharing: () => {},
    now: () => now,
    ...over,
  };
  const c = new VideoController(deps);
  const room = new FakeRoom();
  return { c, room, arms, tick: (ms: number) => (now += ms) };
}

const share = (identity: string, sid: string) => ({ identity, source: 'screen_share' as const, trackSid: sid, muted: false, layered: true });

describe('the video controller', () => {
  it('attaching resets what the last room left, detaching clears tiles, focus, full screen and watches', () => {
    const { c, room } = rig();
    room.remoteList = [share('bea', 'S1')];
    c.attach(room, 'me');
    c.setWatch('bea:screen_share', true);
    c.focus('bea:screen_share');
    c.setFullscreen('bea:screen_share');
    c.setError('camera_busy');
    expect(c.state).toMatchObject({ attached: true, focused: 'bea:screen_share', fullscreen: 'bea:screen_share', watch: { 'bea:screen_share': 'on' } });
    c.detach();
    expect(c.state).toMatchObject({ attached: false, tiles: [], focused: null, fullscreen: null, watch: {}, error: null });
    const other = new FakeRoom();
    c.attach(other, 'me');
    expect(c.state).toMatchObject({ attached: true, camera: 'off', screen: 'off', error: null });
  });

  it('a chosen camera that cannot open falls back once to the default one, armed again; a second failure is classified', async () => {
    const { c, room, arms } = rig({}, { cameraDevice: 'cam-a' });
    c.attach(room, 'me');
    room.cameraFailures = ['OverconstrainedError'];
    await c.toggleCamera();
    expect(room.calls).toEqual(['camera cam-a', 'camera default']);
    expect(arms).toEqual(['camera', 'camera']);
    expect(c.state.camera).toBe('on');
    await c.toggleCamera();
    room.calls = [];
    room.cameraFailures = ['NotFoundError', 'NotReadableError'];
    await c.toggleCamera();
    expect(room.calls).toEqual(['camera cam-a', 'camera default']);
    expect(c.state).toMatchObject({ camera: 'off', error: 'camera_busy' });
  });

  it('a preferred camera no longer listed is not asked for; a denied default is not retried', async () => {
    const { c, room } = rig({}, { cameraDevice: 'gone' });
    c.attach(room, 'me');
    await c.refreshCameras();
    room.cameraFailures = ['NotAllowedError'];
    await c.toggleCamera();
    expect(room.calls).toEqual(['camera default']);
    expect(c.state.error).toBe('camera_denied');
  });

  it('an arming that never answers holds the start 1.5 s at most', async () => {
    vi.useFakeTimers();
    try {
      const { c, room } = rig({ arm: () => new Promise(() => {}) });
      c.attach(room, 'me');
      const done = c.toggleCamera();
      await vi.advanceTimersByTimeAsync(1_499);
      expect(room.calls).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      await done;
      expect(room.calls).toEqual(['camera default']);
      expect(c.state.camera).toBe('on');
    } finally {
      vi.useRealTimers();
    }
  });

  it('a short reconnection gives a share back its watch and focus; one past the window does not', () => {
    for (const [awayMs, restored] of [
      [14_000, true],
      [15_100, false],
    ] as const) {
      const { c, room, tick } = rig();
      room.remoteList = [share('bea', 'S1')];
      c.attach(room, 'me');
      c.setWatch('bea:screen_share', true);
      c.focus('bea:screen_share');
      room.emit({ type: 'reconnecting' });
      room.remoteList = [];
      room.emit({ type: 'changed' });
      expect(c.state.focused).toBeNull();
      tick(500);
      room.emit({ type: 'reconnected' });
      tick(awayMs);
      room.remoteList = [share('bea', 'S2')];
      room.calls = [];
      room.emit({ type: 'changed' });
      expect(c.state.focused === 'bea:screen_share').toBe(restored);
      expect(room.calls.includes('subscribe S2')).toBe(restored);
    }
  });

  it('a watch request waits a minute for the share to show, then watches and focuses it', () => {
    for (const [waitMs, watched] of [
      [59_000, true],
      [61_000, false],
    ] as const) {
      const { c, room, tick } = rig();
      c.attach(room, 'me');
      c.requestWatch('bea');
      tick(waitMs);
      room.remoteList = [share('bea', 'S1')];
      room.emit({ type: 'changed' });
      expect(room.calls.includes('subscribe S1')).toBe(watched);
      expect(c.state.focused === 'bea:screen_share').toBe(watched);
    }
  });

  it('re-applied subscriptions ask a layer only where one was chosen or sent before', () => {
    const { c, room } = rig();
    room.remoteList = [
      { identity: 'bea', source: 'camera', trackSid: 'C1', muted: false, layered: true },
      { identity: 'cy', source: 'camera', trackSid: 'C2', muted: false, layered: true },
      { identity: 'dee', source: 'camera', trackSid: 'C3', muted: false, layered: false },
    ];
    c.attach(room, 'me');
    c.setQuality('cy:camera', 'low');
    c.setQuality('dee:camera', 'low');
    room.calls = [];
    room.emit({ type: 'reconnected' });
    expect(room.calls.filter((x) => x.startsWith('layer'))).toEqual([]);
    c.setQuality('cy:camera', 'auto');
    expect(room.calls).toEqual(['layer C2 2']);
  });

  it('nothing is taken without the subscribe right or while deafened, and it comes back', () => {
    let deaf = true;
    const { c, room } = rig({ deafened: () => deaf });
    room.remoteList = [{ identity: 'bea', source: 'camera', trackSid: 'C1', muted: false, layered: true }];
    c.attach(room, 'me');
    expect(room.calls).toEqual([]);
    expect(c.state.deafened).toBe(true);
    deaf = false;
    c.refresh();
    expect(room.calls).toEqual(['subscribe C1']);
    room.granted = { ...room.granted, canSubscribe: false };
    room.emit({ type: 'rights' });
    expect(room.calls.at(-1)).toBe('unsubscribe C1');
    expect(c.state).toMatchObject({ canSubscribe: false, deafened: false });
  });

  it('a share gets its codec under way for its preset before the capture is asked', async () => {
    const order: string[] = [];
    const { c, room } = rig({ warmCodec: (p) => void order.push(`warm ${p}`), arm: async (k) => void order.push(`arm ${k}`) }, { screenPreset: '1440p60' });
    room.captureScreen = async () => {
      order.push('capture');
      throw new DOMException('no', 'NotAllowedError');
    };
    c.attach(room, 'me');
    await c.toggleScreen();
    expect(order).toEqual(['warm 1440p60', 'arm screen', 'capture']);
    expect(c.state).toMatchObject({ screen: 'off', error: 'screen_cancelled' });
  });

  it('a quality change while sharing waits for the next share; the share sound stays as it was', () => {
    const { c, room } = rig();
    c.attach(room, 'me');
    c.store.set({ ...c.state, screen: 'on' });
    c.setPrefs({ screenPreset: '720p30', shareSound: false });
    expect(c.state.prefs).toMatchObject({ screenPreset: '720p30', shareSound: true });
    expect(c.state.presetPending).toBe(true);
  });
});

describe('capture constraints and the grid', () => {
  it('a share asks the preset box and rate, and the sound only when wanted', () => {
    expect(screenConstraints('1080p30', false)).toEqual({
      video: { width: { max: 3840 }, height: { max: 1080 }, frameRate: { ideal: 30, max: 30 } },
      audio: false,
      selfBrowserSurface: 'exclude',
      surfaceSwitching: 'exclude',
      systemAudio: 'exclude',
    });
    expect(screenConstraints('source', true)).toMatchObject({ video: { width: { max: 7680 }, height: { max: 4320 } }, systemAudio: 'include', audio: { echoCancellation: false, restrictOwnAudio: true, suppressLocalAudioPlayback: true } });
  });

  it.each([
    [1, 1],
    [3, 3],
    [4, 4],
    [9, 4],
  ])('%s entries: %s columns', (n, cols) => {
    expect(gridColumns(n)).toBe(cols);
  });
});
