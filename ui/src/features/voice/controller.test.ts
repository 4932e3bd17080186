import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CoreCallError, type CoreErrorCode, type CoreRequest } from '../../bridge/core';
import { DEFAULT_PREFS, type Prefs } from '../../bridge/prefs';
import { FakeClient, type ConnectScript } from '../../test/voiceRoom';
import { VoiceConnectError } from './classify';
import { VoiceController, type VoiceSession } from './controller';
import type { VoiceTarget } from './store';

const H = 'https://guild.test';
const TARGET: VoiceTarget = { guild: { host: H, guild_id: 'G1' }, channelId: 'V1' };
const OTHER: VoiceTarget = { guild: { host: H, guild_id: 'G1' }, channelId: 'V2' };
const session = (n = 1): VoiceSession => ({ relay_url: `ws://127.0.0.1:9/lk${n}`, lk_token: `tok${n}`, session_id: `s${n}`, guild: TARGET.guild, channel_id: TARGET.channelId });
const coreErr = (code: CoreErrorCode, server: string | null = null) => new CoreCallError({ code, server, detail: null });

type Answer = unknown | ((req: CoreRequest) => unknown);

// A controller over a scripted core and a scripted client, on fake timers.
function rig(opts: { prefs?: Partial<Prefs>; answers?: Record<string, Answer[]>; scripts?: ConnectScript[] } = {}) {
  let prefs: Prefs = { ...DEFAULT_PREFS, ...opts.prefs };
  const requests: { at: number; req: CoreRequest }[] = [];
  const shell: [string, unknown][] = [];
  const cues: string[] = [];
  const answers = opts.answers ?? {};
  const client = new FakeClient();
  client.scripts = [...(opts.scripts ?? [])];
  const core = (req: CoreRequest): Promise<unknown> => {
    requests.push({ at: Date.now(), req });
    const list = answers[req.op];
    let a: Answer = req.op === 'voice.join' || req.op === 'voice.rejoin' ? session() : null;
    if (list && list.length > 0) a = list.length > 1 ? list.shift() : list[0];
    const v = typeof a === 'function' ? (a as (r: CoreRequest) => unknown)(req) : a;
    return v instanceof Error ? Promise.reject(v) : Promise.resolve(v);
  };
  let ptt = false;
  let gateLevel: number | null = 100;
  const c = new VoiceController({
    core,
    shell: (cmd, args) => shell.push([cmd, args]),
    loadClient: () => Promise.resolve(client),
    prepareDevices: () => Promise.resolve(),
    roomSetup: () => ({ micId: null, speakerId: null, capture: { echoCancellation: true, noiseSuppression: true, autoGainControl: true } }),
    prefs: () => prefs,
    savePrefs: (p) => (prefs = { ...prefs, ...p }),
    cue: (x) => cues.push(x),
    hostReady: () => true,
    chainLatencyMs: () => 0,
    pttHeld: () => ptt,
  });
  client.prepare = (room) => (room.gateLevel = () => gateLevel);
  const sent = (op: string) => requests.filter((r) => r.req.op === op);
  return {
    c,
    client,
    requests,
    shell,
    cues,
    sent,
    prefs: () => prefs,
    setPtt: (v: boolean) => (ptt = v),
    setGate: (v: number | null) => (gateLevel = v),
    states: () => sent('voice.set_state').map((r) => [r.req.self_mute, r.req.self_deaf, r.req.mic_error]),
  };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => vi.useRealTimers());

describe('voice controller: the state table', () => {
  const cases: { name: string; scripts?: ConnectScript[]; answers?: Record<string, Answer[]>; after?: (r: ReturnType<typeof rig>) => Promise<void> | void; phase: string; error: string | null }[] = [
    { name: 'idle → joining → connected', phase: 'connected', error: null },
    { name: 'a host that does not answer → reconnecting', answers: { 'voice.join': [coreErr('network')] }, phase: 'reconnecting', error: 'host_offline' },
    { name: 'a full channel → error', answers: { 'voice.join': [coreErr('server', 'voice_channel_full')] }, phase: 'error', error: 'channel_full' },
    { name: 'a refused connection → error', scripts: [{ fail: new VoiceConnectError('no', true, 401) }], phase: 'error', error: 'voice_refused' },
    { name: 'an untrusted certificate → error', answers: { 'voice.join': [coreErr('tls_untrusted')] }, phase: 'error', error: 'tls_untrusted' },
    { name: 'connected, removed by the host → idle', after: (r) => r.c.onCoreEvent({ type: 'voice.session', state: 'left' }), phase: 'idle', error: null },
    { name: 'connected, logged out → idle', after: (r) => r.c.onCoreEvent({ type: 'session.changed', status: { state: 'logged_out' } }), phase: 'idle', error: null },
    { name: 'connected, connection lost → reconnecting → connected', after: (r) => r.client.rooms[0]!.emit({ type: 'disconnected' }), phase: 'connected', error: null },
    {
      name: 'connected, missing from guild.ready → reconnecting → connected',
      after: (r) => r.c.onCoreEvent({ type: 'guild.ready', host: H, user_id: 'me', guilds: [{ guild: { id: 'G1' }, voice_states: [] }] }),
      phase: 'connected',
      error: null,
    },
    {
      name: 'still listed in guild.ready: stays',
      after: (r) => r.c.onCoreEvent({ type: 'guild.ready', host: H, user_id: 'me', guilds: [{ guild: { id: 'G1' }, voice_states: [{ user_id: 'me', channel_id: 'V1' }] }] }),
      phase: 'connected',
      error: null,
    },
    {
      name: 'reconnecting, refusal → error',
      answers: { 'voice.rejoin': [coreErr('server', 'banned')] },
      after: (r) => r.client.rooms[0]!.emit({ type: 'disconnected' }),
      phase: 'error',
      error: 'voice_refused',
    },
    { name: 'error, dismiss → idle', answers: { 'voice.join': [coreErr('internal')] }, after: (r) => r.c.dismiss(), phase: 'idle', error: null },
    { name: 'error, retry → joining → connected', answers: { 'voice.join': [coreErr('internal'), session()] }, after: (r) => r.c.retry(), phase: 'connected', error: null },
    { name: 'any, leave → idle', after: (r) => r.c.leave(), phase: 'idle', error: null },
  ];
  it.each(cases)('$name', async ({ scripts, answers, after, phase, error }) => {
    const r = rig({ scripts, answers });
    await r.c.join(TARGET);
    await settle();
    await after?.(r);
    await settle();
    expect(r.c.state.phase).toBe(phase);
    expect(r.c.state.error).toBe(error);
  });

  it('tells the shell when a call starts and ends, and plays the phase cues', async () => {
    const r = rig();
    await r.c.join(TARGET);
    r.client.last.emit({ type: 'disconnected' });
    await settle();
    await r.c.leave();
    expect(r.shell).toEqual([
      ['set_call_active', { active: true }],
      ['set_call_active', { active: false }],
    ]);
    expect(r.cues).toEqual(['join', 'disconnect', 'reconnect', 'leave']);
  });

  it('connects with the answer and joins the same channel once', async () => {
    const r = rig();
    await r.c.join(TARGET);
    await r.c.join(TARGET);
    expect(r.sent('voice.join')).toHaveLength(1);
    expect(r.client.rooms).toHaveLength(1);
    expect(r.client.last.calls.slice(0, 3)).toEqual(['connect ws://127.0.0.1:9/lk1 tok1', 'subscribe', 'startAudio']);
    expect(r.c.state).toMatchObject({ identity: 'me', serverMuted: false, audioBlocked: false });
  });

  it('disconnects the first room before joining another channel', async () => {
    const r = rig();
    await r.c.join(TARGET);
    await r.c.join(OTHER);
    expect(r.client.rooms[0]!.calls.at(-1)).toBe('disconnect');
    expect(r.client.rooms).toHaveLength(2);
    expect(r.c.state.target).toEqual(OTHER);
  });

  it('disconnects a room that connects for a stale join', async () => {
    let release!: (s: VoiceSession) => void;
    const r = rig({ answers: { 'voice.join': [() => new Promise((res) => (release = res)), session(2)] } });
    const first = r.c.join(TARGET);
    await settle();
    await r.c.join(OTHER);
    release(session(1));
    await first;
    expect(r.client.rooms).toHaveLength(1);
    expect(r.client.last.calls[0]).toBe('connect ws://127.0.0.1:9/lk2 tok2');
    expect(r.c.state.target).toEqual(OTHER);
  });

  it('drops a room whose connection finishes after a leave', async () => {
    let done!: () => void;
    const r = rig();
    r.client.prepare = (room) => (room.connect = () => new Promise<void>((res) => (done = res)));
    const joining = r.c.join(TARGET);
    await settle();
    await r.c.leave();
    done();
    await joining;
    expect(r.client.last.calls).toContain('disconnect');
    expect(r.c.state.phase).toBe('idle');
  });

  it('counts a connection that takes 18 s as voice_transport', async () => {
    const r = rig({ scripts: ['hang'] });
    const joining = r.c.join(TARGET);
    await vi.advanceTimersByTimeAsync(17_999);
    expect(r.c.state.phase).toBe('joining');
    await vi.advanceTimersByTimeAsync(1);
    await joining;
    expect(r.c.state).toMatchObject({ phase: 'error', error: 'voice_transport' });
    expect(r.sent('voice.leave')).toHaveLength(1);
  });

  it('sends the muted state before connecting, so the host never shows an open microphone', async () => {
    const r = rig({ prefs: { selfMute: true } });
    await r.c.join(TARGET);
    const connectAt = r.requests.findIndex((x) => x.req.op === 'voice.set_state');
    expect(connectAt).toBeGreaterThan(-1);
    expect(r.states()[0]).toEqual([true, false, false]);
    expect(r.client.last.calls).not.toContain('mic on');
  });
});

describe('voice controller: recovery', () => {
  it('shows host_offline after 8 s and retries every 2 s, then every 10 s after 45 s', async () => {
    const r = rig({ answers: { 'voice.join': [session()], 'voice.rejoin': [coreErr('network')] } });
    await r.c.join(TARGET);
    vi.setSystemTime(1000);
    r.client.last.emit({ type: 'disconnected' });
    await settle();
    await vi.advanceTimersByTimeAsync(7000);
    expect(r.c.state.error).toBe(null);
    await vi.advanceTimersByTimeAsync(1000);
    expect(r.c.state).toMatchObject({ phase: 'reconnecting', error: 'host_offline' });
    await vi.advanceTimersByTimeAsync(60_000);
    const at = r.sent('voice.rejoin').map((x) => x.at - 1000);
    expect(at.slice(0, 4)).toEqual([0, 2000, 4000, 6000]);
    expect(at.filter((t) => t <= 46_000).at(-1)).toBe(46_000);
    expect(at.filter((t) => t > 46_000)).toEqual([56_000, 66_000]);
  });

  it('rejoins with voice.join when the core has no session to rejoin', async () => {
    const r = rig({ answers: { 'voice.rejoin': [coreErr('not_in_voice')] } });
    await r.c.join(TARGET);
    r.client.last.emit({ type: 'disconnected' });
    await vi.advanceTimersByTimeAsync(0);
    expect(r.sent('voice.rejoin')).toHaveLength(1);
    expect(r.sent('voice.join')).toHaveLength(2);
    expect(r.c.state.phase).toBe('connected');
  });

  it('retries a transport failure three times, 2 s apart, then gives up', async () => {
    const fail = { fail: new Error('ice failed') };
    const r = rig({ scripts: ['ok', fail, fail, fail, fail] });
    await r.c.join(TARGET);
    r.client.last.emit({ type: 'disconnected' });
    await vi.advanceTimersByTimeAsync(5999);
    expect(r.c.state.phase).toBe('reconnecting');
    await vi.advanceTimersByTimeAsync(1);
    expect(r.client.rooms).toHaveLength(5);
    expect(r.c.state).toMatchObject({ phase: 'error', error: 'voice_transport' });
  });

  it('is woken by the host coming back and by the user', async () => {
    const r = rig({ answers: { 'voice.rejoin': [coreErr('timeout'), coreErr('timeout'), session()] } });
    await r.c.join(TARGET);
    r.client.last.emit({ type: 'disconnected' });
    await settle();
    expect(r.sent('voice.rejoin')).toHaveLength(1);
    r.c.hostChanged(H, true);
    await settle();
    expect(r.sent('voice.rejoin')).toHaveLength(2);
    await r.c.retry();
    await settle();
    expect(r.sent('host.retry_now')).toHaveLength(1);
    expect(r.c.state.phase).toBe('connected');
  });

  it('shows host_offline when the host stays away 8 s, and clears it when it returns', async () => {
    const r = rig();
    await r.c.join(TARGET);
    r.c.hostChanged(H, false);
    await vi.advanceTimersByTimeAsync(7999);
    expect(r.c.state.error).toBe(null);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.c.state.error).toBe('host_offline');
    r.c.hostChanged(H, true);
    expect(r.c.state.error).toBe(null);
  });

  it('reconnects with a new relay address, and ignores the same one', async () => {
    const r = rig();
    await r.c.join(TARGET);
    r.c.onCoreEvent({ type: 'voice.relay', session: session(1) });
    await settle();
    expect(r.client.rooms).toHaveLength(1);
    r.c.onCoreEvent({ type: 'voice.relay', session: session(3) });
    await settle();
    expect(r.client.rooms).toHaveLength(2);
    expect(r.client.last.calls[0]).toBe('connect ws://127.0.0.1:9/lk3 tok3');
    expect(r.c.state.phase).toBe('connected');
  });
});

describe('voice controller: mute and deafen', () => {
  it('deafen then mute leaves the user unmuted and undeafened', async () => {
    const r = rig();
    await r.c.join(TARGET);
    await r.c.toggleDeafen();
    expect(r.c.state).toMatchObject({ selfDeaf: true, selfMute: true });
    expect(r.client.last.subscribedAll).toBe(false);
    await r.c.toggleMute();
    expect(r.c.state).toMatchObject({ selfDeaf: false, selfMute: false });
    expect(r.client.last.subscribedAll).toBe(true);
    expect(r.states()).toEqual([
      [false, false, false],
      [true, true, false],
      [false, false, false],
      [false, false, false],
    ]);
    expect(r.prefs()).toMatchObject({ selfMute: false, selfDeaf: false });
  });

  it('undeafen brings back the mute from before, and saves it as the intent', async () => {
    const r = rig();
    await r.c.join(TARGET);
    await r.c.toggleMute();
    await r.c.toggleDeafen();
    expect(r.prefs()).toMatchObject({ selfMute: true, selfDeaf: true });
    await r.c.toggleDeafen();
    expect(r.c.state).toMatchObject({ selfDeaf: false, selfMute: true });
    expect(r.prefs()).toMatchObject({ selfMute: true, selfDeaf: false });
  });

  it('waits for the subscribe right before resubscribing, and says when it does not come', async () => {
    const r = rig();
    await r.c.join(TARGET);
    await r.c.toggleDeafen();
    const room = r.client.last;
    room.subscribe = false;
    const undeafen = r.c.toggleDeafen();
    await vi.advanceTimersByTimeAsync(2999);
    expect(room.subscribedAll).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await undeafen;
    expect(r.c.state.error).toBe('permission_timeout');

    await r.c.toggleDeafen();
    const again = r.c.toggleDeafen();
    await vi.advanceTimersByTimeAsync(500);
    room.subscribe = true;
    room.emit({ type: 'permissions', canPublish: true, canSubscribe: true });
    await again;
    expect(room.subscribedAll).toBe(true);
  });

  it('an undeafen whose subscribe right is held waits for nothing', async () => {
    const r = rig();
    await r.c.join(TARGET);
    await r.c.toggleDeafen();
    await r.c.toggleDeafen();
    expect(r.client.last.subscribedAll).toBe(true);
    expect(Date.now()).toBe(0);
  });

  it('restores the saved mute and deafen at start', () => {
    expect(rig({ prefs: { selfDeaf: true } }).c.state).toMatchObject({ selfMute: true, selfDeaf: true });
    expect(rig({ prefs: { selfMute: true } }).c.state).toMatchObject({ selfMute: true, selfDeaf: false });
  });

  it('losing the publish right while talking stops the air; regaining it while self-muted does not unmute', async () => {
    const r = rig();
    await r.c.join(TARGET);
    await vi.advanceTimersByTimeAsync(50);
    expect(r.c.state.onAir).toBe(true);
    const room = r.client.last;
    room.emit({ type: 'permissions', canPublish: false, canSubscribe: true });
    expect(r.c.state).toMatchObject({ serverMuted: true, onAir: false });
    expect(room.transmitting).toBe(false);
    await r.c.toggleMute();
    room.emit({ type: 'permissions', canPublish: true, canSubscribe: true });
    await vi.advanceTimersByTimeAsync(100);
    expect(r.c.state).toMatchObject({ serverMuted: false, selfMute: true, onAir: false });
    expect(room.transmitting).toBe(false);
  });

  it('a failing microphone is a microphone error that mutes; "Try again" unmutes', async () => {
    const r = rig();
    r.client.prepare = (room) => (room.micFailure = Object.assign(new Error('busy'), { name: 'NotReadableError' }));
    await r.c.join(TARGET);
    await settle();
    expect(r.c.state).toMatchObject({ phase: 'connected', micError: true, selfMute: true, error: 'mic_busy' });
    expect(r.prefs().selfMute).toBe(false);
    r.client.last.micFailure = null;
    await r.c.retry();
    expect(r.c.state).toMatchObject({ micError: false, selfMute: false, error: null });
  });

  it('a publish failure that is no media error is publish_failed and mutes', async () => {
    const r = rig();
    r.client.prepare = (room) => (room.micFailure = new Error('pc closed'));
    await r.c.join(TARGET);
    expect(r.c.state).toMatchObject({ error: 'publish_failed', selfMute: true, micError: false });
  });
});

describe('voice controller: speaking and latency', () => {
  it('reports speaking while on air, and off before a mute is sent', async () => {
    const r = rig();
    await r.c.join(TARGET);
    r.client.last.level = 0.5;
    await vi.advanceTimersByTimeAsync(100);
    expect(r.c.state.localSpeaking).toBe(true);
    expect(r.sent('voice.speaking').map((x) => x.req.on)).toEqual([true]);
    await r.c.toggleMute();
    const ops = r.requests.map((x) => x.req.op).slice(-2);
    expect(ops).toEqual(['voice.speaking', 'voice.set_state']);
    expect(r.sent('voice.speaking').map((x) => x.req.on)).toEqual([true, false]);
  });

  it('measures the round trip every 2 s, falls back to the host gateway after 10 s, and shares by its rule', async () => {
    const r = rig({ answers: { 'host.rtt': [70] } });
    await r.c.join(TARGET);
    const room = r.client.last;
    room.ice = { rttMs: 40, candidateType: 'host', protocol: 'udp' };
    await vi.advanceTimersByTimeAsync(2000);
    expect(r.c.state.latency).toMatchObject({ tier: 'green', rttMs: 40, source: 'ice' });
    expect(r.c.state.voicePath).toBe('udp');
    room.ice = { rttMs: 48, candidateType: 'host', protocol: 'udp' };
    await vi.advanceTimersByTimeAsync(6000);
    room.ice = null;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(r.c.state.latency).toMatchObject({ rttMs: 70, tier: 'green', source: 'gateway' });
    expect(r.sent('voice.rtt').map((x) => [x.at, x.req.rtt_ms])).toEqual([
      [2000, 40],
      [18_000, 70],
    ]);
  });

  it('a reading equal to the one shown leaves the session as it is; a new value, path or source is shown', async () => {
    const r = rig({ answers: { 'host.rtt': [70] } });
    await r.c.join(TARGET);
    const room = r.client.last;
    room.ice = { rttMs: 40, candidateType: 'host', protocol: 'udp' };
    await vi.advanceTimersByTimeAsync(2000);
    let changes = 0;
    const off = r.c.store.subscribe(() => changes++);
    const shown = r.c.state;
    room.ice = { rttMs: 40.3, candidateType: 'host', protocol: 'udp' };
    await vi.advanceTimersByTimeAsync(4000);
    expect(changes).toBe(0);
    expect(r.c.state).toBe(shown);
    const steps: [typeof room.ice, object, string][] = [
      [{ rttMs: 41, candidateType: 'host', protocol: 'udp' }, { rttMs: 41, source: 'ice', detail: { type: 'host', protocol: 'udp' } }, 'udp'],
      [{ rttMs: 41, candidateType: 'relay', protocol: 'udp' }, { rttMs: 41, detail: { type: 'relay', protocol: 'udp' } }, 'relay'],
      [{ rttMs: 41, candidateType: 'host', protocol: 'tcp' }, { rttMs: 41, detail: { type: 'host', protocol: 'tcp' } }, 'tcp'],
      [{ rttMs: 250, candidateType: 'host', protocol: 'tcp' }, { rttMs: 250, tier: 'red' }, 'tcp'],
    ];
    for (const [ice, latency, path] of steps) {
      const before = changes;
      room.ice = ice;
      await vi.advanceTimersByTimeAsync(2000);
      expect(changes).toBe(before + 1);
      expect(r.c.state.latency).toMatchObject(latency);
      expect(r.c.state.voicePath).toBe(path);
    }
    // the gateway's figure stands in once the statistics stay away 10 s
    room.ice = null;
    await vi.advanceTimersByTimeAsync(12_000);
    expect(r.c.state.latency).toMatchObject({ rttMs: 70, source: 'gateway', detail: null });
    off();
  });

  it('closes the gate in push-to-talk until the key is held', async () => {
    const r = rig({ prefs: { inputMode: 'ptt', pttKey: 'KeyV', pttReleaseMs: 100 } });
    await r.c.join(TARGET);
    await vi.advanceTimersByTimeAsync(50);
    expect(r.c.state.onAir).toBe(false);
    r.setPtt(true);
    await vi.advanceTimersByTimeAsync(25);
    expect(r.c.state.onAir).toBe(true);
    expect(r.client.last.transmitting).toBe(true);
    r.setPtt(false);
    await vi.advanceTimersByTimeAsync(100);
    expect(r.c.state.onAir).toBe(true);
    await vi.advanceTimersByTimeAsync(50);
    expect(r.c.state.onAir).toBe(false);
  });
});
