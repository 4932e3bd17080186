// The video of a call: this user's camera and screen share, what is watched
// and received from the others, and the tiles the stage draws. Attached to
// the room while the voice session is connected; a generation counter drops
// whatever finishes after a detach or a newer attach.
import { createStore, type Store } from '../../app/observable';
import { chooseShareCodec, type ShareCodec } from './codec';
import {
  CAMERA_PRESETS,
  classifyVideoError,
  layerForChoice,
  layerOnReapply,
  orderTiles,
  reportedFloor,
  restoresAcrossReconnect,
  retryWithDefault,
  sameFloor,
  screenConstraints,
  screenPlan,
  tileKey,
  viewFloor,
  wantSubscribed,
  watchRequestStands,
  type CaptureKind,
  type Floor,
  type ReceiveQuality,
  type ScreenPlan,
  type ScreenPresetName,
  type TileSource,
  type VideoErrorCode,
  type VideoPrefs,
  type WatchEntry,
} from './model';
import type { ScreenCapture, VideoRoom, VideoTrackHandle } from './seam';

// the shell's arming is awaited this long at most; a capture goes on without it
export const ARM_WAIT_MS = 1500;
// the share's sender is raised to its maximum in this many tries, this far apart
export const RAISE_TRIES = 2;
export const RAISE_GAP_MS = 400;

export type StreamPhase = 'off' | 'starting' | 'on' | 'stopping';

export interface Tile {
  key: string;
  identity: string;
  source: TileSource;
  local: boolean;
  trackSid: string;
  track: VideoTrackHandle | null;
  watching: boolean;
  layered: boolean;
}

export interface CameraDevice {
  deviceId: string;
  label: string;
}

export interface VideoState {
  attached: boolean;
  localIdentity: string | null;
  tiles: readonly Tile[];
  camera: StreamPhase;
  screen: StreamPhase;
  error: VideoErrorCode | null;
  prefs: VideoPrefs;
  // null until listed
  cameras: readonly CameraDevice[] | null;
  quality: Readonly<Record<string, ReceiveQuality>>;
  focused: string | null;
  fullscreen: string | null;
  canSubscribe: boolean;
  // the subscribe right is held but this user deafened themselves
  deafened: boolean;
  allowCamera: boolean;
  allowScreen: boolean;
  screenSurface: string | null;
  presetPending: boolean;
  watch: Readonly<Record<string, WatchEntry>>;
  screenPlan: ScreenPlan | null;
}

export interface VideoDeps {
  arm(kind: CaptureKind): Promise<unknown>;
  autoWatch(): boolean;
  deafened(): boolean;
  loadPrefs(): VideoPrefs;
  savePrefs(p: VideoPrefs): void;
  listCameras(): Promise<CameraDevice[]>;
  setSharing(on: boolean): void;
  now(): number;
  // the screen share's codec for a plan: H.264 only on a hardware encoder
  codec?(plan: ScreenPlan): Promise<ShareCodec>;
  // gets the codec's answer under way while the capture starts (the probe
  // takes a moment, and the plan waits for the capture's first frame)
  warmCodec?(preset: ScreenPresetName): void;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

function within<T>(p: Promise<T>, ms: number): Promise<T | undefined> {
  let timer: ReturnType<typeof setTimeout>;
  return Promise.race([p, new Promise<undefined>((r) => (timer = setTimeout(() => r(undefined), ms)))]).finally(() => clearTimeout(timer));
}

export function initialVideoState(prefs: VideoPrefs, cameras: readonly CameraDevice[] | null): VideoState {
  return {
    attached: false,
    localIdentity: null,
    tiles: [],
    camera: 'off',
    screen: 'off',
    error: null,
    prefs,
    cameras,
    quality: {},
    focused: null,
    fullscreen: null,
    canSubscribe: true,
    deafened: false,
    allowCamera: true,
    allowScreen: true,
    screenSurface: null,
    presetPending: false,
    watch: {},
    screenPlan: null,
  };
}

interface Gone {
  at: number;
  watch: WatchEntry | undefined;
  focused: boolean;
}

export class VideoController {
  readonly store: Store<VideoState>;
  private room: VideoRoom | null = null;
  private off: (() => void) | null = null;
  private gen = 0;
  private requests = new Map<string, number>();
  private gone = new Map<string, Gone>();
  private reconnect: { started: number; done: number | null } | null = null;
  private lastLayer = new Map<string, number>();
  private floors = new Map<string, { floor: Floor; track: VideoTrackHandle | null }>();
  private capture: ScreenCapture | null = null;

  constructor(private readonly deps: VideoDeps) {
    this.store = createStore(initialVideoState(deps.loadPrefs(), null));
  }

  get state(): VideoState {
    return this.store.get();
  }

  private set(patch: Partial<VideoState>): void {
    this.store.set({ ...this.store.get(), ...patch });
  }

  // ---- attaching

  attach(room: VideoRoom, identity: string): void {
    this.detach();
    const gen = ++this.gen;
    this.room = room;
    const s = this.state;
    this.store.set({ ...initialVideoState(s.prefs, s.cameras), attached: true, localIdentity: identity });
    this.off = room.on((ev) => {
      if (gen !== this.gen) return;
      switch (ev.type) {
        case 'changed':
          this.refresh();
          return;
        case 'rights':
          this.rightsChanged();
          return;
        case 'reconnecting':
          this.reconnect = { started: this.deps.now(), done: null };
          return;
        case 'reconnected':
          if (this.reconnect) this.reconnect.done = this.deps.now();
          else this.reconnect = { started: this.deps.now(), done: this.deps.now() };
          this.refresh();
          return;
        case 'localPublished':
          if (ev.source === 'screen_share' && this.state.screen === 'on' && this.state.screenPlan) void this.raise(gen, this.state.screenPlan);
          this.refresh();
          return;
        case 'screenEnded':
          if (this.state.screen === 'on') void this.stopScreen();
          return;
      }
    });
    this.refresh();
  }

  detach(): void {
    if (!this.room && !this.state.attached) return;
    ++this.gen;
    this.off?.();
    this.off = null;
    this.room = null;
    this.stopCapture();
    this.gone.clear();
    this.reconnect = null;
    this.lastLayer.clear();
    this.floors.clear();
    if (this.state.screen !== 'off') this.deps.setSharing(false);
    const s = this.state;
    this.store.set({ ...initialVideoState(s.prefs, s.cameras) });
  }

  private stopCapture(): void {
    const c = this.capture;
    this.capture = null;
    c?.video.stop();
    c?.audio?.stop();
  }

  // ---- what the room holds

  refresh(): void {
    const room = this.room;
    if (!room) return;
    const s = this.state;
    const rights = room.rights();
    const deafened = rights.canSubscribe && this.deps.deafened();
    const canSubscribe = rights.canSubscribe && !deafened;
    const autoWatch = this.deps.autoWatch();
    const now = this.deps.now();
    const watch: Record<string, WatchEntry> = { ...s.watch };
    let focused = s.focused;
    let fullscreen = s.fullscreen;
    const shown = new Set<string>();
    const tiles: (Tile & { muted: boolean })[] = [];
    for (const r of room.remote()) {
      const key = tileKey(r.identity, r.source);
      if (!r.muted) shown.add(key);
      const gone = this.gone.get(key);
      if (gone && !r.muted) {
        this.gone.delete(key);
        const rc = this.reconnect;
        if (rc && restoresAcrossReconnect(gone.at, now, rc.started, rc.done ?? now)) {
          if (gone.watch) watch[key] = gone.watch;
          if (gone.focused && focused === null) focused = key;
        }
      }
      if (r.source === 'screen_share' && !r.muted) {
        const at = this.requests.get(r.identity);
        if (at !== undefined) {
          this.requests.delete(r.identity);
          if (watchRequestStands(at, now)) {
            watch[key] = 'on';
            focused = key;
          }
        }
      }
      const want = wantSubscribed(r.source, watch[key], autoWatch, canSubscribe);
      if (want !== r.subscribed) room.setSubscribed(r.trackSid, want);
      if (want && r.layered) {
        const layer = layerOnReapply(s.quality[key] ?? 'auto', this.lastLayer.get(r.trackSid));
        if (layer !== null) {
          room.setLayer(r.trackSid, layer);
          this.lastLayer.set(r.trackSid, layer);
        }
      }
      if (!want) this.floors.delete(r.trackSid);
      tiles.push({ key, identity: r.identity, source: r.source, local: false, trackSid: r.trackSid, track: want ? r.track : null, watching: want, layered: r.layered, muted: r.muted });
    }
    const identity = s.localIdentity ?? '';
    const local = room.local();
    for (const l of local) tiles.push({ key: tileKey(identity, l.source), identity, source: l.source, local: true, trackSid: l.trackSid, track: l.track, watching: true, layered: false, muted: l.muted });
    // tiles that went away keep their watch and focus for a reconnection
    for (const t of s.tiles) {
      if (t.local || shown.has(t.key)) continue;
      this.gone.set(t.key, { at: now, watch: watch[t.key], focused: focused === t.key });
      delete watch[t.key];
      this.lastLayer.delete(t.trackSid);
      this.floors.delete(t.trackSid);
    }
    const keys = new Set(orderTiles(tiles).map((t) => t.key));
    if (focused !== null && !keys.has(focused)) focused = null;
    if (fullscreen !== null && !keys.has(fullscreen)) fullscreen = null;
    const patch: Partial<VideoState> = {
      tiles: orderTiles(tiles).map(({ muted: _, ...t }) => t),
      watch,
      focused,
      fullscreen,
      canSubscribe,
      deafened,
      allowCamera: rights.camera,
      allowScreen: rights.screen,
    };
    const has = (src: TileSource) => local.some((l) => l.source === src);
    if (s.camera === 'on' && !has('camera')) Object.assign(patch, { camera: 'off', error: rights.camera ? 'camera_lost' : 'not_allowed' });
    if (s.screen === 'on' && !has('screen_share')) {
      void room.stopScreen().catch(() => {});
      this.stopCapture();
      this.deps.setSharing(false);
      Object.assign(patch, { screen: 'off', screenSurface: null, screenPlan: null, presetPending: false, ...(rights.screen ? {} : { error: 'not_allowed' }) });
    }
    this.set(patch);
  }

  private rightsChanged(): void {
    const room = this.room;
    if (!room) return;
    const rights = room.rights();
    const s = this.state;
    if (s.camera === 'on' && !rights.camera) {
      void room.disableCamera().catch(() => {});
      this.set({ camera: 'off', error: 'not_allowed' });
    }
    if (s.screen === 'on' && !rights.screen) {
      void room.stopScreen().catch(() => {});
      this.stopCapture();
      this.deps.setSharing(false);
      this.set({ screen: 'off', screenSurface: null, screenPlan: null, presetPending: false, error: 'not_allowed' });
    }
    this.refresh();
  }

  // ---- the camera

  private async arm(kind: CaptureKind): Promise<void> {
    await within(
      this.deps.arm(kind).catch(() => undefined),
      ARM_WAIT_MS,
    );
  }

  toggleCamera(): Promise<void> {
    const s = this.state;
    if (s.camera === 'starting' || s.camera === 'stopping' || !this.room) return Promise.resolve();
    if (s.camera === 'on') return this.stopCamera();
    if (!s.allowCamera) {
      this.set({ error: 'not_allowed' });
      return Promise.resolve();
    }
    return this.startCamera();
  }

  private preferredCamera(): string | null {
    const { prefs, cameras } = this.state;
    const id = prefs.cameraDevice;
    if (!id) return null;
    return cameras === null || cameras.some((c) => c.deviceId === id) ? id : null;
  }

  private async startCamera(): Promise<void> {
    const room = this.room!;
    const gen = this.gen;
    this.set({ camera: 'starting', error: null });
    const preset = CAMERA_PRESETS[this.state.prefs.cameraPreset];
    const deviceId = this.preferredCamera();
    await this.arm('camera');
    if (gen !== this.gen) return;
    try {
      await room.enableCamera({ deviceId, preset });
    } catch (e) {
      if (gen !== this.gen) return;
      let failure: unknown = e;
      if (deviceId !== null && retryWithDefault(e)) {
        // the first request may have used the arming up: arm again for the default camera
        await this.arm('camera');
        if (gen !== this.gen) return;
        try {
          await room.enableCamera({ deviceId: null, preset });
          failure = null;
        } catch (e2) {
          failure = e2;
        }
        if (gen !== this.gen) return;
      }
      if (failure !== null) {
        this.set({ camera: 'off', error: classifyVideoError(failure, 'camera') });
        return;
      }
    }
    if (gen !== this.gen) return;
    this.set({ camera: 'on' });
    this.refresh();
    void this.refreshCameras();
  }

  private async stopCamera(): Promise<void> {
    const room = this.room!;
    const gen = this.gen;
    this.set({ camera: 'stopping' });
    try {
      await room.disableCamera();
    } catch {
      // the track is gone either way
    }
    if (gen !== this.gen) return;
    this.set({ camera: 'off' });
    this.refresh();
  }

  async chooseCamera(deviceId: string): Promise<void> {
    this.setPrefs({ cameraDevice: deviceId });
    const room = this.room;
    if (!room || this.state.camera !== 'on') return;
    const gen = this.gen;
    await this.arm('camera');
    if (gen !== this.gen) return;
    try {
      await room.switchCamera(this.preferredCamera());
    } catch (e) {
      if (gen !== this.gen) return;
      await room.disableCamera().catch(() => {});
      if (gen !== this.gen) return;
      this.set({ camera: 'off', error: classifyVideoError(e, 'camera') });
      this.refresh();
    }
  }

  async refreshCameras(): Promise<void> {
    try {
      const cameras = await this.deps.listCameras();
      this.set({ cameras });
    } catch {
      // the list stays as it was
    }
  }

  // ---- the screen share

  toggleScreen(): Promise<void> {
    const s = this.state;
    if (s.screen === 'starting' || s.screen === 'stopping' || !this.room) return Promise.resolve();
    if (s.screen === 'on') return this.stopScreen();
    if (!s.allowScreen) {
      this.set({ error: 'not_allowed' });
      return Promise.resolve();
    }
    return this.startScreen();
  }

  private async startScreen(): Promise<void> {
    const room = this.room!;
    const gen = this.gen;
    const { screenPreset, shareSound } = this.state.prefs;
    this.set({ screen: 'starting', error: null, presetPending: false });
    this.deps.warmCodec?.(screenPreset);
    await this.arm('screen');
    if (gen !== this.gen) return;
    let capture: ScreenCapture;
    try {
      capture = await room.captureScreen(screenConstraints(screenPreset, shareSound));
    } catch (e) {
      if (gen === this.gen) this.set({ screen: 'off', error: classifyVideoError(e, 'screen') });
      return;
    }
    const stop = () => {
      capture.video.stop();
      capture.audio?.stop();
    };
    if (gen !== this.gen) return stop();
    this.capture = capture;
    const plan = screenPlan({ width: capture.width || 1920, height: capture.height || 1080, fps: capture.frameRate }, screenPreset);
    try {
      const codec = this.deps.codec ? await this.deps.codec(plan) : await chooseShareCodec({ h264Offered: false, capability: null, probe: async () => false });
      if (gen !== this.gen) return stop();
      await room.publishScreen(capture, plan, codec);
    } catch (e) {
      if (this.capture === capture) this.capture = null;
      stop();
      if (gen === this.gen) this.set({ screen: 'off', error: classifyVideoError(e, 'screen') });
      return;
    }
    if (gen !== this.gen) return;
    this.deps.setSharing(true);
    this.set({ screen: 'on', screenSurface: capture.surface, screenPlan: plan });
    this.refresh();
    await this.raise(gen, plan);
  }

  // From the start rate to the plan's maximum once the sender exists.
  private async raise(gen: number, plan: ScreenPlan): Promise<void> {
    for (let i = 0; i < RAISE_TRIES; i++) {
      if (gen !== this.gen || !this.room) return;
      try {
        await this.room.setScreenBitrate(plan.maxBitrate);
        return;
      } catch {
        if (i + 1 < RAISE_TRIES) await sleep(RAISE_GAP_MS);
      }
    }
  }

  async stopScreen(): Promise<void> {
    const room = this.room;
    if (!room) return;
    const gen = this.gen;
    this.set({ screen: 'stopping' });
    await room.stopScreen().catch(() => {});
    this.stopCapture();
    if (gen !== this.gen) return;
    this.deps.setSharing(false);
    this.set({ screen: 'off', screenSurface: null, screenPlan: null, presetPending: false });
    this.refresh();
  }

  // ---- preferences

  setPrefs(patch: Partial<VideoPrefs>): void {
    const s = this.state;
    // the share's sound is fixed for the share under way
    const { shareSound: _, ...rest } = patch;
    const next: VideoPrefs = { ...s.prefs, ...(s.screen === 'off' ? patch : rest) };
    const pending = s.presetPending || (s.screen !== 'off' && next.screenPreset !== s.prefs.screenPreset);
    this.deps.savePrefs(next);
    this.set({ prefs: next, presetPending: pending });
  }

  // ---- watching and receiving

  setWatch(key: string, on: boolean): void {
    const s = this.state;
    const watch = { ...s.watch, [key]: on ? 'on' : 'off' } as Record<string, WatchEntry>;
    this.set({ watch, ...(on ? {} : { focused: s.focused === key ? null : s.focused, fullscreen: s.fullscreen === key ? null : s.fullscreen }) });
    this.refresh();
  }

  // Watches and focuses that user's share when it shows, for a minute.
  requestWatch(identity: string): void {
    this.requests.set(identity, this.deps.now());
    this.refresh();
  }

  focus(key: string | null): void {
    const s = this.state;
    this.set({ focused: key === null || s.focused === key ? null : key });
  }

  setFullscreen(key: string | null): void {
    this.set({ fullscreen: key });
  }

  setQuality(key: string, q: ReceiveQuality): void {
    const s = this.state;
    this.set({ quality: { ...s.quality, [key]: q } });
    const t = s.tiles.find((x) => x.key === key);
    if (!t || t.local || !t.watching || !t.layered || !this.room) return;
    const layer = layerForChoice(q);
    if (this.lastLayer.get(t.trackSid) === layer) return;
    this.room.setLayer(t.trackSid, layer);
    this.lastLayer.set(t.trackSid, layer);
  }

  // A tile's displayed size: the least size asked of the adaptive stream
  // follows from it, sent only when it changes.
  reportView(key: string, v: { thumbnail: boolean; width: number; height: number; dpr: number; zoom: number }): void {
    const s = this.state;
    const t = s.tiles.find((x) => x.key === key);
    const room = this.room;
    // a floor needs the received track to hold it
    if (!t || t.local || !t.watching || !t.track || !room) return;
    const floor = viewFloor({ source: t.source, fullscreen: s.fullscreen === key, quality: s.quality[key] ?? 'auto', focused: s.focused === key, ...v });
    const last = this.floors.get(t.trackSid);
    if (last && last.track === t.track && sameFloor(last.floor, floor)) return;
    this.floors.set(t.trackSid, { floor, track: t.track });
    // nothing asked yet, nothing to take back
    if (floor === null && (!last || last.floor === null)) return;
    room.setFloor(t.trackSid, reportedFloor(floor, v.dpr));
  }

  dismiss(): void {
    this.set({ error: null });
  }

  setError(code: VideoErrorCode): void {
    this.set({ error: code });
  }
}
