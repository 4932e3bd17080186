// The page's one voice controller, wired to the core, the shell, the guild
// store, the devices, the cues and the keyboard.
import { appStore } from '../../app/store';
import { setVoicePhase } from '../../app/voicePhase';
import { coreCall } from '../../bridge/core';
import { onCoreEvent } from '../../bridge/events';
import { setCallActive } from '../../bridge/ipc';
import { prefsStore, updatePrefs, type Prefs } from '../../bridge/prefs';
import type { CoreEvent } from '../../bridge/types';
import { CuePlayer } from '../../media/cues';
import { accountDoc } from '../guilds/accountStore';
import { registerCommand } from '../guilds/bus';
import { guildStore, type GuildState } from '../guilds/store';
import { guildKey } from '../guilds/types';
import { isCustom, onTrack, setLevelSource, applyLevels, setOutput } from './audioOut';
import { loadClient } from './client';
import { VoiceController } from './controller';
import { chooseDevice, chosen, prepareDevices } from './devices';
import { installKeys, loadLayout, pttHeld } from './keys';
import { callLatencyMs, onCallStalled } from './processor';
import { captureOptions } from './processing';
import { deviceStore, relayedStore, type VoiceTarget } from './store';

let controllerRef: VoiceController | null = null;

const cues = new CuePlayer(undefined, undefined, () => ({ prefs: prefsStore.get(), deafened: controllerRef?.state.selfDeaf ?? false }), () => chosen('speaker'));

export const controller = new VoiceController({
  core: (req) => coreCall(req),
  shell: (cmd, args) => {
    if (cmd === 'set_call_active') void setCallActive(args.active === true);
  },
  loadClient,
  prepareDevices: () => prepareDevices(),
  roomSetup: () => {
    const micId = chosen('mic');
    return { micId, speakerId: chosen('speaker'), capture: captureOptions(prefsStore.get(), micId) };
  },
  prefs: () => prefsStore.get(),
  savePrefs: (p) => void updatePrefs(p),
  cue: (c) => void cues.play(c),
  hostReady: (host) => guildStore.get().hosts[host]?.state === 'ready',
  chainLatencyMs: () => callLatencyMs(),
  pttHeld,
  onTrack,
});
controllerRef = controller;
// the update and close screens ask whether a call is under way
let phase = controller.state.phase;
controller.store.subscribe(() => {
  if (controller.state.phase === phase) return;
  phase = controller.state.phase;
  setVoicePhase(phase);
});

controller.myUserId = (host) => guildStore.get().hosts[host]?.userId ?? Object.values(guildStore.get().guilds).find((g) => g.host === host)?.myUserId ?? null;

export const playCue = (c: Parameters<CuePlayer['play']>[0]): boolean => cues.play(c);

export function joinVoice(target: VoiceTarget, keyboard = false): void {
  void controller.join(target, { keyboard });
}

export function selectDevice(kind: 'mic' | 'speaker', id: string): Promise<boolean> {
  return chooseDevice(kind, id, {
    switchRoom: (deviceId) => controller.switchDevice(kind === 'mic' ? 'audioinput' : 'audiooutput', deviceId),
    outputs: setOutput,
  });
}

// ---- what the host says about voice

function relayedSpeaking(ev: CoreEvent): void {
  if (ev.type === 'session.changed') {
    relayedStore.set({});
    return;
  }
  if (ev.type !== 'guild.event' || typeof ev.host !== 'string') return;
  const e = ev.event as { t?: string; d?: Record<string, unknown> } | undefined;
  const d = e?.d;
  if (!d || typeof d.guild_id !== 'string' || typeof d.user_id !== 'string') return;
  const key = guildKey(ev.host, d.guild_id);
  const user = d.user_id;
  if (e.t === 'voice.speaking') {
    relayedStore.set((s) => ({ ...s, [key]: { ...s[key], [user]: d.on === true } }));
  } else if (e.t === 'voice.state') {
    // leaving, moving or muting ends what the host last said
    relayedStore.set((s) => {
      if (!s[key]?.[user]) return s;
      const { [user]: _, ...rest } = s[key];
      return { ...s, [key]: rest };
    });
  }
}

// While connected, people arriving in or leaving the channel.
function peers(s: GuildState, prev: GuildState): void {
  const st = controller.state;
  if (st.phase !== 'connected' || !st.target) return;
  const key = guildKey(st.target.guild.host, st.target.guild.guild_id);
  const me = controller.myUserId?.(st.target.guild.host);
  const inChannel = (g: GuildState) => new Set((g.guilds[key]?.full.voice_states ?? []).filter((v) => v.channel_id === st.target!.channelId && v.user_id !== me).map((v) => v.user_id));
  const now = inChannel(s);
  const before = inChannel(prev);
  if ([...now].some((u) => !before.has(u))) cues.play('peer_join');
  else if ([...before].some((u) => !now.has(u))) cues.play('peer_leave');
}

let started = false;

export function startVoice(): () => void {
  if (started) return () => {};
  started = true;
  loadLayout();
  const offs: (() => void)[] = [];
  offs.push(
    onCoreEvent((ev) => {
      controller.onCoreEvent(ev);
      relayedSpeaking(ev);
    }),
  );
  let prev = guildStore.get();
  const hostReady = new Map<string, boolean>();
  offs.push(
    guildStore.subscribe(() => {
      const s = guildStore.get();
      const target = controller.state.target;
      if (target) {
        const ready = s.hosts[target.guild.host]?.state === 'ready';
        if (hostReady.get(target.guild.host) !== ready) {
          hostReady.set(target.guild.host, ready);
          controller.hostChanged(target.guild.host, ready);
        }
      }
      peers(s, prev);
      prev = s;
    }),
  );
  // per-user volume: identities are user ids on the target host
  const levels = (identity: string, source = 'microphone') => {
    const host = controller.state.target?.guild.host ?? '';
    const doc = accountDoc.get();
    const key = `${host}|${identity}`;
    if (source === 'screen_share_audio') return { volume: doc.streamVolume[key] ?? 100, muted: doc.streamMuted[key] === true };
    return { volume: doc.userVolume[key] ?? 100, muted: doc.userMuted[key] === true };
  };
  setLevelSource(levels);
  const custom = () => {
    const host = controller.state.target?.guild.host;
    const out: Record<string, boolean> = {};
    if (host) {
      const doc = accountDoc.get();
      for (const k of new Set([...Object.keys(doc.userVolume), ...Object.keys(doc.userMuted)])) {
        if (!k.startsWith(`${host}|`)) continue;
        const id = k.slice(host.length + 1);
        if (isCustom(levels(id))) out[id] = true;
      }
    }
    controller.setCustomOutput(out);
  };
  offs.push(
    accountDoc.subscribe(() => {
      applyLevels();
      custom();
    }),
  );
  let lastTarget: string | null = null;
  offs.push(
    controller.store.subscribe(() => {
      const t = controller.state.target;
      const k = t ? `${t.guild.host}|${t.guild.guild_id}|${t.channelId}` : null;
      if (k !== lastTarget) {
        lastTarget = k;
        custom();
      }
    }),
  );
  let inputs = inputKey(prefsStore.get());
  let capture = captureKey(prefsStore.get());
  offs.push(
    prefsStore.subscribe(() => {
      const p = prefsStore.get();
      const i = inputKey(p);
      const c = captureKey(p);
      if (i !== inputs) controller.inputPrefsChanged();
      if (c !== capture) void controller.changeCapture();
      inputs = i;
      capture = c;
    }),
  );
  offs.push(onCallStalled(() => void controller.changeCapture()));
  let speaker = chosen('speaker');
  setOutput(speaker);
  const followOutput = () => {
    const s = chosen('speaker');
    if (s !== speaker) setOutput((speaker = s));
  };
  offs.push(appStore.subscribe(followOutput), deviceStore.subscribe(followOutput));
  offs.push(
    installKeys({
      toggleMute: () => void controller.toggleMute(),
      toggleDeafen: () => void controller.toggleDeafen(),
      pttKey: () => prefsStore.get().pttKey,
      pttMode: () => prefsStore.get().inputMode === 'ptt',
    }),
  );
  offs.push(
    registerCommand('voice.join', (a) => {
      if (typeof a.host !== 'string' || typeof a.guildId !== 'string' || typeof a.channelId !== 'string') return;
      joinVoice({ guild: { host: a.host, guild_id: a.guildId }, channelId: a.channelId }, a.keyboard === true);
    }),
    registerCommand('voice.devices', (a) => {
      const kind = a.kind === 'output' ? 'output' : 'input';
      const anchor = a.anchor instanceof Element ? a.anchor.getBoundingClientRect() : null;
      void prepareDevices();
      deviceStore.set((s) => ({ ...s, quick: { anchor, kind } }));
    }),
  );
  return () => {
    for (const off of offs.splice(0)) off();
    started = false;
  };
}

const inputKey = (p: Prefs) => [p.inputMode, p.vadAuto, p.vadThreshold, p.pttKey, p.pttReleaseMs].join('|');
const captureKey = (p: Prefs) => [p.noiseMode, p.noiseStrength, p.enhancePreset, p.micGainPct, p.echoCancel, p.autoGain].join('|');
