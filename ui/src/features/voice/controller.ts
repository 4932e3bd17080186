// The voice controller: joins, leaves and recovers a voice channel through the
// core, drives the media-server room behind the loopback relay, and keeps the
// session store current. Every action is asynchronous; a generation counter
// drops whatever finishes after a newer join, leave or reconnect.
import { createStore, type Store } from '../../app/observable';
import { CoreCallError, type CoreRequest } from '../../bridge/core';
import type { Prefs } from '../../bridge/prefs';
import type { CoreEvent } from '../../bridge/types';
import type { Cue } from '../../media/cues';
import { classify, isMicErrorCode, mediaErrorName, type VoiceErrorCode } from './classify';
import type { RoomEvent, RoomSetup, VoiceClient, VoiceRoom } from './client';
import { MicGate } from './gate';
import { latencyTier, RttSharer } from './latency';
import { SpeakingDetector, SpeakingReporter } from './speaking';
import { initialSession, isActive, NO_LATENCY, sameTarget, type Latency, type VoiceSessionState, type VoiceTarget } from './store';

export const CONNECT_GUARD_MS = 18_000;
export const PERMISSION_WAIT_MS = 3000;
export const RETRY_MS = 2000;
export const SLOW_RETRY_MS = 10_000;
// after this long a host that stays away is tried less often
export const SLOW_AFTER_MS = 45_000;
export const HOST_AWAY_MS = 8000;
export const START_AUDIO_MS = 1500;
export const DEVICES_MS = 4000;
// a transport failure after a fresh answer is tried this often again
const TRANSPORT_RETRIES = 3;
const LOCAL_SPEAKING_MS = 100;
const REMOTE_SPEAKING_MS = 250;
const GATE_MS = 25;
const LATENCY_MS = 2000;
// without ICE statistics for this long, the host gateway's round trip stands in
const ICE_STALE_MS = 10_000;

export interface VoiceSession {
  relay_url: string;
  lk_token: string;
  session_id: string;
  guild: { host: string; guild_id: string };
  channel_id: string;
}

export interface ControllerDeps {
  core(req: CoreRequest): Promise<unknown>;
  shell(cmd: string, args: Record<string, unknown>): void;
  loadClient(): Promise<VoiceClient>;
  prepareDevices(): Promise<void>;
  roomSetup(): RoomSetup;
  prefs(): Prefs;
  savePrefs(patch: Partial<Prefs>): void;
  cue(c: Cue): void;
  hostReady(host: string): boolean;
  chainLatencyMs(): number;
  pttHeld(): boolean;
  onTrack?(ev: Extract<RoomEvent, { type: 'trackSubscribed' | 'trackUnsubscribed' }> | { type: 'clear' }): void;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

class Guard extends Error {}

function within<T>(p: Promise<T>, ms: number): Promise<T> {
  let timer: ReturnType<typeof setTimeout>;
  return Promise.race([p, new Promise<T>((_, reject) => (timer = setTimeout(() => reject(new Guard('guard')), ms)))]).finally(() => clearTimeout(timer));
}

type ConnectResult = 'ok' | 'stale' | VoiceErrorCode;

export class VoiceController {
  readonly store: Store<VoiceSessionState>;
  private gen = 0;
  private room: VoiceRoom | null = null;
  private session: VoiceSession | null = null;
  private queue: Promise<void> = Promise.resolve();
  private recovering = false;
  private wakeRecovery: (() => void) | null = null;
  private hostTimer: ReturnType<typeof setTimeout> | null = null;
  private loops: ReturnType<typeof setInterval>[] = [];
  private busy = new Set<string>();
  private muteBeforeDeaf = false;
  private permissionWaiters: (() => void)[] = [];
  private readonly reporter: SpeakingReporter;
  private readonly sharer = new RttSharer();
  private readonly gate = new MicGate();
  private readonly localSpeak = new SpeakingDetector();
  private remoteSpeak = new Map<string, SpeakingDetector>();
  private connectedAt = 0;
  private lastIceAt = 0;
  private leftByKeyboard = false;

  constructor(private readonly deps: ControllerDeps) {
    const p = deps.prefs();
    this.store = createStore(initialSession(p.selfMute || p.selfDeaf, p.selfDeaf));
    this.muteBeforeDeaf = p.selfMute;
    this.reporter = new SpeakingReporter((on) => this.quiet({ op: 'voice.speaking', on }));
  }

  get state(): VoiceSessionState {
    return this.store.get();
  }

  get generation(): number {
    return this.gen;
  }

  private set(patch: Partial<VoiceSessionState>): void {
    const prev = this.store.get();
    const next = { ...prev, ...patch };
    this.store.set(next);
    if (prev.phase !== next.phase) this.phaseChanged(prev.phase, next.phase);
  }

  private phaseChanged(from: VoiceSessionState['phase'], to: VoiceSessionState['phase']): void {
    if (isActive(from) !== isActive(to)) this.deps.shell('set_call_active', { active: isActive(to) });
    if (to === 'connected') this.deps.cue(from === 'reconnecting' ? 'reconnect' : 'join');
    else if (from === 'connected' && (to === 'reconnecting' || to === 'error')) this.deps.cue('disconnect');
    else if (to === 'idle' && isActive(from)) this.deps.cue('leave');
  }

  // A request whose failure only matters to the log.
  private quiet(req: CoreRequest): void {
    this.deps.core(req).catch(() => {});
  }

  private sendState(): void {
    const s = this.state;
    this.quiet({ op: 'voice.set_state', self_mute: s.selfMute, self_deaf: s.selfDeaf, mic_error: s.micError });
  }

  private enqueue(fn: () => Promise<void> | void): Promise<void> {
    const run = this.queue.then(fn);
    this.queue = run.catch((e: unknown) => console.error('voice action failed', e));
    return this.queue;
  }

  // The saved mute and deafen, as a new join or a leave restores them.
  private intent(): Pick<VoiceSessionState, 'selfMute' | 'selfDeaf' | 'micError'> {
    const p = this.deps.prefs();
    return { selfMute: p.selfMute || p.selfDeaf, selfDeaf: p.selfDeaf, micError: false };
  }

  private micClosed(s = this.state): boolean {
    return s.selfMute || s.selfDeaf || s.serverMuted || s.micError;
  }

  // ---- joining, leaving, recovery

  async join(target: VoiceTarget, opts: { keyboard?: boolean } = {}): Promise<void> {
    const s = this.state;
    if (sameTarget(s.target, target) && isActive(s.phase)) return;
    const gen = ++this.gen;
    this.recovering = false;
    this.wake();
    await this.dropRoom();
    if (gen !== this.gen) return;
    this.leftByKeyboard = false;
    this.set({ phase: 'joining', target, error: null, lkReconnecting: false, latency: NO_LATENCY, ...(s.micError ? this.intent() : {}) });
    this.focusOnConnect = opts.keyboard === true;
    const devices = within(this.deps.prepareDevices(), DEVICES_MS).catch(() => {});
    let session: VoiceSession;
    try {
      session = (await this.deps.core({ op: 'voice.join', guild: target.guild, channel_id: target.channelId })) as VoiceSession;
    } catch (e) {
      if (gen !== this.gen) return;
      const code = classify(e);
      if (code === 'host_offline') {
        this.set({ error: 'host_offline' });
        void this.recover({ fromJoin: true });
        return;
      }
      this.fail(code);
      return;
    }
    if (gen !== this.gen) return;
    await devices;
    if (gen !== this.gen) return;
    const r = await this.connectWith(gen, session, true);
    if (r !== 'ok' && r !== 'stale') this.fail(r);
  }

  focusOnConnect = false;

  private fail(code: VoiceErrorCode): void {
    ++this.gen;
    this.recovering = false;
    this.wake();
    void this.dropRoom();
    this.set({ phase: 'error', error: code, lkReconnecting: false, onAir: false, localSpeaking: false });
    this.quiet({ op: 'voice.leave' });
  }

  async leave(opts: { keyboard?: boolean } = {}): Promise<void> {
    const had = this.state.target !== null || this.room !== null;
    ++this.gen;
    this.recovering = false;
    this.wake();
    this.leftByKeyboard = opts.keyboard === true;
    await this.dropRoom();
    this.set({ ...initialSession(false, false), ...(this.state.micError ? this.intent() : { selfMute: this.state.selfMute, selfDeaf: this.state.selfDeaf }), customOutput: this.state.customOutput });
    if (had) this.quiet({ op: 'voice.leave' });
  }

  get returnFocusToChannel(): boolean {
    return this.leftByKeyboard;
  }

  private async dropRoom(): Promise<void> {
    this.stopLoops();
    this.reporter.stop();
    const room = this.room;
    this.room = null;
    this.session = null;
    this.deps.onTrack?.({ type: 'clear' });
    if (room) await room.disconnect().catch(() => {});
  }

  private wake(): void {
    const w = this.wakeRecovery;
    this.wakeRecovery = null;
    w?.();
  }

  private waitOrWake(ms: number): Promise<void> {
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.wakeRecovery = null;
        resolve();
      }, ms);
      this.wakeRecovery = () => {
        clearTimeout(timer);
        resolve();
      };
    });
  }

  async recover(opts: { fromJoin?: boolean } = {}): Promise<void> {
    const gen = ++this.gen;
    this.recovering = true;
    await this.dropRoom();
    if (gen !== this.gen) return;
    this.set({ phase: 'reconnecting', lkReconnecting: false, latency: NO_LATENCY, onAir: false, localSpeaking: false });
    const began = Date.now();
    let useJoin = opts.fromJoin === true;
    while (gen === this.gen && this.state.target) {
      const target = this.state.target;
      let session: VoiceSession;
      try {
        session = (await this.deps.core(useJoin ? { op: 'voice.join', guild: target.guild, channel_id: target.channelId } : { op: 'voice.rejoin' })) as VoiceSession;
      } catch (e) {
        if (gen !== this.gen) return;
        const code = e instanceof CoreCallError ? e.code : null;
        if (!useJoin && (code === 'not_in_voice' || code === 'bad_request')) {
          useJoin = true;
          continue;
        }
        const cls = classify(e);
        if (cls !== 'host_offline') {
          this.fail(cls);
          return;
        }
        if (code !== 'network' && code !== 'timeout') useJoin = true;
        const elapsed = Date.now() - began;
        if (elapsed >= HOST_AWAY_MS && this.state.error !== 'host_offline') this.set({ error: 'host_offline' });
        await this.waitOrWake(elapsed >= SLOW_AFTER_MS ? SLOW_RETRY_MS : RETRY_MS);
        continue;
      }
      if (gen !== this.gen) return;
      for (let tries = 0; ; tries++) {
        const r = await this.connectWith(gen, session, useJoin);
        if (r === 'ok' || r === 'stale') return;
        if (r === 'voice_transport' && tries < TRANSPORT_RETRIES) {
          await sleep(RETRY_MS);
          if (gen !== this.gen) return;
          continue;
        }
        this.fail(r);
        return;
      }
    }
  }

  private async connectWith(gen: number, session: VoiceSession, early: boolean): Promise<ConnectResult> {
    if (early && (this.state.selfMute || this.state.selfDeaf)) this.sendState();
    let room: VoiceRoom;
    try {
      const client = await this.deps.loadClient();
      if (gen !== this.gen) return 'stale';
      room = client.createRoom(this.deps.roomSetup());
    } catch (e) {
      return gen !== this.gen ? 'stale' : classify(e);
    }
    this.room = room;
    room.on((ev) => this.onRoomEvent(room, ev));
    try {
      await within(room.connect(session.relay_url, session.lk_token), CONNECT_GUARD_MS);
    } catch (e) {
      if (this.room === room) this.room = null;
      void room.disconnect().catch(() => {});
      if (gen !== this.gen) return 'stale';
      return e instanceof Guard ? 'voice_transport' : classify(e);
    }
    if (gen !== this.gen) {
      if (this.room === room) this.room = null;
      void room.disconnect().catch(() => {});
      return 'stale';
    }
    this.session = session;
    room.setSubscribed(!this.state.selfDeaf);
    await within(room.startAudio(), START_AUDIO_MS).catch(() => {});
    if (gen !== this.gen) return 'stale';
    this.recovering = false;
    const keepMic = this.state.micError && isMicErrorCode(this.state.error);
    this.connectedAt = Date.now();
    this.lastIceAt = 0;
    this.sharer.reset();
    this.set({
      phase: 'connected',
      identity: room.identity,
      serverMuted: !room.canPublish(),
      audioBlocked: !room.canPlaybackAudio(),
      lkReconnecting: false,
      error: keepMic ? this.state.error : null,
      micError: keepMic,
    });
    await this.applyMic(gen);
    if (gen !== this.gen) return 'stale';
    this.sendState();
    this.startLoops(gen);
    return 'ok';
  }

  private async applyMic(gen: number): Promise<void> {
    const room = this.room;
    if (!room || this.micClosed()) return;
    try {
      await room.enableMicrophone(this.deps.roomSetup().capture);
    } catch (e) {
      if (gen !== this.gen) return;
      this.micFailure(e);
    }
  }

  private micFailure(e: unknown): void {
    if (mediaErrorName(e)) this.micError(classify(e));
    else {
      this.set({ error: 'publish_failed', selfMute: true, onAir: false, localSpeaking: false });
      this.room?.setTransmitting(false);
      void this.reporter.forceOff();
    }
  }

  // The microphone failed: the user is muted because of it.
  micError(code: VoiceErrorCode): void {
    this.room?.setTransmitting(false);
    this.set({ micError: true, selfMute: true, error: code, onAir: false, localSpeaking: false });
    void this.reporter.forceOff().then(() => this.sendState());
  }

  // ---- mute and deafen

  toggleMute(): Promise<void> {
    return this.enqueue(async () => {
      const s = this.state;
      if (s.selfDeaf) {
        await this.doUndeafen();
        if (this.state.selfMute) await this.doUnmute();
      } else if (s.selfMute) await this.doUnmute();
      else await this.doMute();
    });
  }

  toggleDeafen(): Promise<void> {
    return this.enqueue(() => (this.state.selfDeaf ? this.doUndeafen() : this.doDeafen()));
  }

  private save(): void {
    const s = this.state;
    // the saved mute is the user's own choice: not a microphone error's, not deafen's
    if (s.selfDeaf) this.deps.savePrefs({ selfDeaf: true, selfMute: this.muteBeforeDeaf });
    else if (!s.micError) this.deps.savePrefs({ selfDeaf: false, selfMute: s.selfMute });
    else this.deps.savePrefs({ selfDeaf: false });
  }

  private async silence(): Promise<void> {
    const room = this.room;
    room?.setTransmitting(false);
    this.set({ onAir: false, localSpeaking: false });
    if (room) await room.disableMicrophone().catch(() => {});
    await this.reporter.forceOff();
  }

  private async doMute(): Promise<void> {
    this.set({ selfMute: true });
    this.deps.cue('mute');
    this.save();
    await this.silence();
    this.sendState();
  }

  private async doUnmute(): Promise<void> {
    const room = this.room;
    const s = this.state;
    if (!room || s.phase !== 'connected') {
      this.set({ selfMute: false, micError: false, error: isMicErrorCode(s.error) || s.error === 'publish_failed' ? null : s.error });
      this.deps.cue('unmute');
      this.save();
      return;
    }
    if (s.serverMuted) {
      this.set({ selfMute: false });
      this.deps.cue('unmute');
      this.save();
      this.sendState();
      return;
    }
    const gen = this.gen;
    try {
      await room.enableMicrophone(this.deps.roomSetup().capture);
    } catch (e) {
      if (gen === this.gen) this.micFailure(e);
      return;
    }
    if (gen !== this.gen) return;
    const err = this.state.error;
    this.set({ selfMute: false, micError: false, error: isMicErrorCode(err) || err === 'publish_failed' ? null : err });
    this.deps.cue('unmute');
    this.save();
    this.sendState();
    this.gateTick();
  }

  private async doDeafen(): Promise<void> {
    this.muteBeforeDeaf = this.state.selfMute;
    this.room?.setSubscribed(false);
    this.set({ selfDeaf: true, selfMute: true, subscribed: {} });
    this.deps.cue('deafen');
    this.save();
    await this.silence();
    this.sendState();
  }

  private async doUndeafen(): Promise<void> {
    const s = this.state;
    this.set({ selfDeaf: false, selfMute: this.muteBeforeDeaf || s.micError });
    this.deps.cue('undeafen');
    this.save();
    this.sendState();
    const room = this.room;
    if (!room) return;
    const gen = this.gen;
    if (!room.canSubscribe()) {
      const ok = await this.waitPermission(() => room.canSubscribe());
      if (gen !== this.gen) return;
      if (!ok) {
        this.set({ error: 'permission_timeout' });
        return;
      }
    }
    room.setSubscribed(true);
    if (!this.state.selfMute) {
      this.set({ selfMute: true });
      await this.doUnmute();
    }
  }

  private waitPermission(held: () => boolean): Promise<boolean> {
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.permissionWaiters = this.permissionWaiters.filter((w) => w !== check);
        resolve(false);
      }, PERMISSION_WAIT_MS);
      const check = () => {
        if (!held()) return;
        clearTimeout(timer);
        this.permissionWaiters = this.permissionWaiters.filter((w) => w !== check);
        resolve(true);
      };
      this.permissionWaiters.push(check);
    });
  }

  // ---- error box actions

  retry(): Promise<void> {
    const s = this.state;
    if (s.phase === 'error' && s.target) return this.join(s.target);
    if ((this.recovering || s.error === 'host_offline') && s.target) {
      this.quiet({ op: 'host.retry_now', host: s.target.guild.host });
      this.wake();
      return Promise.resolve();
    }
    if (s.phase === 'connected' && (s.micError || s.error === 'publish_failed')) {
      return this.enqueue(async () => {
        this.set({ error: null, micError: false, selfMute: true });
        await this.doUnmute();
      });
    }
    if (s.error === 'permission_timeout') {
      this.set({ error: null });
      this.sendState();
    }
    return Promise.resolve();
  }

  dismiss(): Promise<void> {
    const s = this.state;
    if (s.phase === 'error') return this.leave();
    if (s.error !== 'host_offline') this.set({ error: null });
    return Promise.resolve();
  }

  // ---- playback, devices, capture

  async startAudio(): Promise<void> {
    const room = this.room;
    if (!room) return;
    await room.startAudio().catch(() => {});
    this.set({ audioBlocked: !room.canPlaybackAudio() });
  }

  async switchDevice(kind: 'audioinput' | 'audiooutput', deviceId: string): Promise<void> {
    const room = this.room;
    if (!room || this.state.phase !== 'connected') return;
    try {
      await room.switchDevice(kind, deviceId || 'default');
    } catch (e) {
      if (kind === 'audioinput' && mediaErrorName(e)) this.enqueue(() => this.micError(classify(e)));
    }
  }

  // New capture options while connected, in order with the other actions.
  changeCapture(): Promise<void> {
    return this.enqueue(async () => {
      const room = this.room;
      if (!room || this.state.phase !== 'connected') return;
      this.gate.reset();
      this.set({ capturing: true });
      try {
        await room.updateCapture(this.deps.roomSetup().capture);
      } catch (e) {
        if (mediaErrorName(e)) this.micError(classify(e));
      } finally {
        this.set({ capturing: false });
      }
    });
  }

  inputPrefsChanged(): void {
    this.gate.reset();
  }

  // ---- events

  private onRoomEvent(room: VoiceRoom, ev: RoomEvent): void {
    if (room !== this.room) return;
    switch (ev.type) {
      case 'reconnecting':
        this.set({ lkReconnecting: true, latency: NO_LATENCY });
        return;
      case 'reconnected':
        this.set({ lkReconnecting: false });
        room.setSubscribed(!this.state.selfDeaf);
        return;
      case 'disconnected':
        if (this.state.phase === 'connected' && !this.recovering) void this.recover();
        return;
      case 'permissions': {
        for (const w of [...this.permissionWaiters]) w();
        const s = this.state;
        if (!ev.canPublish && !s.serverMuted) {
          room.setTransmitting(false);
          this.set({ serverMuted: true, onAir: false, localSpeaking: false });
          void this.reporter.forceOff();
        } else if (ev.canPublish && s.serverMuted) {
          this.set({ serverMuted: false });
          if (!s.selfMute && !s.selfDeaf && !s.micError) void this.enqueue(() => this.applyMic(this.gen).then(() => this.gateTick()));
        }
        return;
      }
      case 'micError':
        if (mediaErrorName(ev.error)) void this.enqueue(() => this.micError(classify(ev.error)));
        return;
      case 'playback':
        this.set({ audioBlocked: !ev.allowed });
        return;
      case 'trackSubscribed':
        if (ev.source === 'microphone') this.set({ subscribed: { ...this.state.subscribed, [ev.identity]: true } });
        this.deps.onTrack?.(ev);
        return;
      case 'trackUnsubscribed':
        if (ev.source === 'microphone') {
          const { [ev.identity]: _, ...rest } = this.state.subscribed;
          this.set({ subscribed: rest });
          this.remoteSpeak.delete(ev.identity);
        }
        this.deps.onTrack?.(ev);
        return;
      case 'trackPublished':
        if (ev.source === 'microphone' && !this.state.selfDeaf) room.setSubscribed(true);
        return;
      case 'participantDisconnected':
      case 'localTrackUnpublished':
        return;
    }
  }

  onCoreEvent(ev: CoreEvent): void {
    const s = this.state;
    const d = ev as unknown as Record<string, unknown>;
    switch (ev.type) {
      case 'session.changed':
        if ((d.status as { state?: unknown } | undefined)?.state !== 'logged_in' && s.phase !== 'idle') void this.leave();
        return;
      case 'voice.session':
        if (d.state === 'left' && s.phase === 'connected' && !this.recovering) void this.leave();
        return;
      case 'voice.relay': {
        const next = d.session as VoiceSession | undefined;
        const cur = this.session;
        if (!next || !s.target || s.phase !== 'connected' || this.recovering) return;
        if (next.guild?.host !== s.target.guild.host || next.guild?.guild_id !== s.target.guild.guild_id || next.channel_id !== s.target.channelId) return;
        if (cur && cur.relay_url === next.relay_url && cur.lk_token === next.lk_token) return;
        void this.relayChanged(next);
        return;
      }
      case 'guild.ready': {
        const host = d.host as string | undefined;
        if (!s.target || host !== s.target.guild.host) return;
        if (this.recovering) {
          this.wake();
          return;
        }
        if (s.phase !== 'connected') return;
        const guilds = (d.guilds as { guild?: { id?: string }; voice_states?: { user_id: string; channel_id: string | null }[] }[] | undefined) ?? [];
        const me = d.user_id as string | undefined;
        const g = guilds.find((x) => x.guild?.id === s.target!.guild.guild_id);
        const still = g?.voice_states?.some((v) => v.channel_id === s.target!.channelId && (me === undefined || v.user_id === me));
        if (!still) void this.recover();
        return;
      }
      case 'guild.event': {
        const host = d.host as string | undefined;
        const event = d.event as { t?: string; d?: Record<string, unknown> } | undefined;
        if (!event || !s.target || host !== s.target.guild.host) return;
        if (event.t === 'voice.state' && event.d?.guild_id === s.target.guild.guild_id && event.d?.user_id === this.myUserId?.(host)) {
          if ((event.d.channel_id ?? null) === null && s.phase === 'connected' && !this.recovering) void this.leave();
        }
        return;
      }
    }
  }

  myUserId: ((host: string) => string | null) | null = null;

  private async relayChanged(next: VoiceSession): Promise<void> {
    const gen = ++this.gen;
    await this.dropRoom();
    if (gen !== this.gen) return;
    this.set({ phase: 'reconnecting', onAir: false, localSpeaking: false });
    const r = await this.connectWith(gen, next, false);
    if (r === 'ok' || r === 'stale') return;
    if (r === 'voice_refused') void this.recover();
    else this.fail(r);
  }

  // The target host's gateway came or went.
  hostChanged(host: string, ready: boolean): void {
    const s = this.state;
    if (!s.target || s.target.guild.host !== host) return;
    if (!ready) {
      if (this.hostTimer !== null) return;
      this.hostTimer = setTimeout(() => {
        this.hostTimer = null;
        const now = this.state;
        if (isActive(now.phase) && !now.micError && now.error !== 'host_offline' && !isMicErrorCode(now.error)) this.set({ error: 'host_offline' });
      }, HOST_AWAY_MS);
      return;
    }
    if (this.hostTimer !== null) clearTimeout(this.hostTimer);
    this.hostTimer = null;
    if (s.error === 'host_offline' && !this.recovering) this.set({ error: null });
    this.wake();
  }

  // ---- loops

  private startLoops(gen: number): void {
    this.stopLoops();
    const every = (name: string, ms: number, fn: () => Promise<void> | void) => {
      this.loops.push(
        setInterval(() => {
          if (gen !== this.gen || this.busy.has(name)) return;
          this.busy.add(name);
          Promise.resolve()
            .then(fn)
            .catch(() => {})
            .finally(() => this.busy.delete(name));
        }, ms),
      );
    };
    every('gate', GATE_MS, () => this.gateTick());
    every('local', LOCAL_SPEAKING_MS, () => this.localTick(gen));
    every('remote', REMOTE_SPEAKING_MS, () => this.remoteTick(gen));
    every('latency', LATENCY_MS, () => this.latencyTick(gen));
  }

  private stopLoops(): void {
    for (const l of this.loops) clearInterval(l);
    this.loops = [];
    this.busy.clear();
    this.gate.reset();
    this.localSpeak.reset();
    this.remoteSpeak.clear();
  }

  gateTick(): void {
    const room = this.room;
    const s = this.state;
    if (!room || s.phase !== 'connected' || s.capturing) return;
    const closed = this.micClosed(s);
    const open = this.gate.update(this.deps.prefs(), { now: Date.now(), closed, level: closed ? null : room.gateLevel(), pttHeld: this.deps.pttHeld(), chainLatencyMs: this.deps.chainLatencyMs() });
    if (open !== s.onAir) {
      room.setTransmitting(open);
      this.set({ onAir: open, ...(open ? {} : { localSpeaking: false }) });
      if (!open) this.reporter.set(false);
    }
  }

  private async localTick(gen: number): Promise<void> {
    const room = this.room;
    if (!room) return;
    const level = await room.micLevel();
    if (gen !== this.gen) return;
    const speaking = this.localSpeak.update(level, Date.now()) && this.state.onAir && !this.micClosed();
    if (speaking !== this.state.localSpeaking) this.set({ localSpeaking: speaking });
    this.reporter.set(speaking);
  }

  private async remoteTick(gen: number): Promise<void> {
    const room = this.room;
    if (!room) return;
    const levels = await room.remoteLevels();
    if (gen !== this.gen) return;
    const now = Date.now();
    const out: Record<string, boolean> = {};
    for (const [identity, level] of levels) {
      let d = this.remoteSpeak.get(identity);
      if (!d) this.remoteSpeak.set(identity, (d = new SpeakingDetector()));
      out[identity] = d.update(level, now);
    }
    const prev = this.state.levelSpeaking;
    const same = Object.keys(out).length === Object.keys(prev).length && Object.entries(out).every(([k, v]) => prev[k] === v);
    if (!same) this.set({ levelSpeaking: out });
  }

  private async latencyTick(gen: number): Promise<void> {
    const room = this.room;
    const target = this.state.target;
    if (!room || !target) return;
    const stats = await room.iceStats().catch(() => null);
    if (gen !== this.gen) return;
    const now = Date.now();
    let rtt: number | null = null;
    if (stats && stats.rttMs !== null) {
      this.lastIceAt = now;
      rtt = Math.round(stats.rttMs);
      const path = stats.candidateType === 'relay' ? 'relay' : stats.protocol === 'udp' || stats.protocol === 'tcp' ? stats.protocol : 'unknown';
      this.setLatency({ tier: latencyTier(rtt), rttMs: rtt, source: 'ice', detail: { type: stats.candidateType ?? '?', protocol: stats.protocol ?? '?' } }, path);
    } else if (now - Math.max(this.connectedAt, this.lastIceAt) >= ICE_STALE_MS) {
      const v = await this.deps.core({ op: 'host.rtt', host: target.guild.host }).catch(() => null);
      if (gen !== this.gen) return;
      if (typeof v === 'number' && Number.isFinite(v) && v >= 0) {
        rtt = Math.round(v);
        this.setLatency({ tier: latencyTier(rtt), rttMs: rtt, source: 'gateway', detail: null });
      }
    }
    if (rtt !== null && this.sharer.offer(rtt, now)) this.quiet({ op: 'voice.rtt', rtt_ms: rtt });
  }

  // A reading equal to the one shown changes nothing: each change draws
  // the panel, the user bar and this user's row again and lays the side
  // bar out anew, which left garbage for the next full collection every 2 s.
  private setLatency(latency: Latency, voicePath?: VoiceSessionState['voicePath']): void {
    const s = this.state;
    const a = s.latency;
    const same = a.tier === latency.tier && a.rttMs === latency.rttMs && a.source === latency.source && a.detail?.type === latency.detail?.type && a.detail?.protocol === latency.detail?.protocol;
    if (same && (voicePath === undefined || voicePath === s.voicePath)) return;
    this.set(voicePath === undefined ? { latency } : { latency, voicePath });
  }

  setCustomOutput(map: Record<string, boolean>): void {
    this.set({ customOutput: map });
  }

  setMutedHint(on: boolean): void {
    if (this.state.mutedHint !== on) this.set({ mutedHint: on });
  }

  get liveRoom(): VoiceRoom | null {
    return this.room;
  }
}
