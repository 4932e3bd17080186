// The voice panel above the user bar, its error box, the voice buttons of
// the user bar and the participants under a voice channel.
import { memo, useEffect, useRef, useState } from 'react';
import { Headphones, HeadphoneOff, Mic, MicOff, PhoneOff, Signal, Video, AlertTriangle } from 'lucide-react';
import { useStore } from '../../app/observable';
import { openMicSettings } from '../../bridge/ipc';
import { prefsStore } from '../../bridge/prefs';
import { recordErrorKey } from '../../bridge/core';
import { currentLanguage } from '../../i18n/i18n';
import { useT } from '../../i18n/useT';
import { Avatar } from '../../media/Avatar';
import { displayLabel } from '../../ui/Name';
import { Tooltip } from '../../ui/Tooltip';
import { invokeCommand } from '../guilds/bus';
import { guildStore } from '../guilds/store';
import { guildKey, type Member, type VoiceState } from '../guilds/types';
import { isMicErrorCode } from './classify';
import { appStore } from '../../app/store';
import { browserPlatform, buildDiagnostics } from '../about/diagnostics';
import { keyName } from './keys';
import { controller } from './runtime';
import { isActive, relayedStore, type VoicePhase, type VoiceSessionState, type VoiceTarget } from './store';

const COPY_NOTE_MS = 3000;

// One field of the session: the panel and the user bar read only what they
// show, so the speaking levels, which change several times a second, draw
// neither of them again.
const useVoice = <K extends keyof VoiceSessionState>(k: K): VoiceSessionState[K] => useStore(controller.store, (s) => s[k]);

function useChannelName(target: VoiceTarget | null): string | null {
  const host = target?.guild.host;
  const gid = target?.guild.guild_id;
  const cid = target?.channelId;
  return useStore(guildStore, (g) => (host && gid ? (g.guilds[guildKey(host, gid)]?.full.channels.find((c) => c.id === cid)?.name ?? null) : null));
}

function useGuildName(target: VoiceTarget | null): string | null {
  const host = target?.guild.host;
  const gid = target?.guild.guild_id;
  return useStore(guildStore, (g) => (host && gid ? (g.guilds[guildKey(host, gid)]?.full.guild.name ?? null) : null));
}

// A leave from the keyboard gives the focus back to the channel's row.
async function leaveFromPanel(keyboard: boolean): Promise<void> {
  const channel = controller.state.target?.channelId;
  await controller.leave({ keyboard });
  if (keyboard && channel) document.querySelector<HTMLElement>(`[data-voice-channel="${CSS.escape(channel)}"]`)?.focus();
}

function statusKey(phase: VoicePhase, lkReconnecting: boolean): string {
  if (phase === 'joining') return 'voice.panel.connecting';
  if (phase === 'reconnecting' || (phase === 'connected' && lkReconnecting)) return 'voice.panel.reconnecting';
  if (phase === 'connected') return 'voice.panel.connected';
  return 'voice.panel.error';
}

function Latency({ phase, lkReconnecting }: { phase: VoicePhase; lkReconnecting: boolean }) {
  const t = useT();
  const l = useVoice('latency');
  if (phase !== 'connected' || lkReconnecting) return <span className="voice-latency" data-tier="unknown">{t('voice.latency.unknown')}</span>;
  const detail = l.source === 'ice' && l.detail ? t('voice.latency.detail', { type: l.detail.type, protocol: l.detail.protocol }) : l.source === 'gateway' ? t('voice.latency.detail_gateway') : t('voice.latency.detail_none');
  return (
    <Tooltip label={`${t(`voice.latency.tier.${l.tier}`)} · ${detail}`}>
      <span className="voice-latency" data-tier={l.tier} data-testid="voice-latency" tabIndex={0} aria-label={`${t('voice.latency.label')}: ${l.rttMs === null ? t('voice.latency.tier.unknown') : t('voice.latency.ms', { ms: l.rttMs })}`}>
        <Signal size={14} aria-hidden="true" />
        {l.rttMs === null ? t('voice.latency.unknown') : t('voice.latency.ms', { ms: l.rttMs })}
      </span>
    </Tooltip>
  );
}

function ErrorBox({ phase, channel }: { phase: VoicePhase; channel: string | null }) {
  const t = useT();
  const [note, setNote] = useState<string | null>(null);
  const code = useVoice('error');
  useEffect(() => {
    if (code) recordErrorKey(`voice.error.${code}`);
  }, [code]);
  useEffect(() => {
    if (!note) return;
    const timer = setTimeout(() => setNote(null), COPY_NOTE_MS);
    return () => clearTimeout(timer);
  }, [note]);
  if (!code) return null;
  const active = isActive(phase);
  const retry =
    (code === 'host_offline' && active) ||
    (phase === 'connected' && (isMicErrorCode(code) || code === 'publish_failed' || code === 'permission_timeout'));
  const copy = async () => {
    try {
      const app = appStore.get();
      const s = controller.state;
      const text = buildDiagnostics({
        appInfo: app.appInfo,
        platform: await browserPlatform(),
        uiLanguage: currentLanguage(),
        profileState: app.profile.state,
        voicePath: s.voicePath,
        ...(s.latency.rttMs !== null ? { pingMs: s.latency.rttMs } : {}),
        lastError: `voice.error.${code}`,
        now: new Date(),
      });
      if (!navigator.clipboard) throw new Error('no clipboard');
      await navigator.clipboard.writeText(text);
      setNote('voice.diagnostics.copied');
    } catch {
      setNote('voice.diagnostics.failed');
    }
  };
  return (
    <div className="voice-error" role="alert" data-testid="voice-error" data-code={code}>
      <AlertTriangle size={16} aria-hidden="true" />
      <p>{t(`voice.error.${code}`, { channel: channel ?? t('voice.panel.this_channel') })}</p>
      {code === 'mic_blocked' ? <p className="voice-error-steps">{t('voice.error.mic_blocked.steps')}</p> : null}
      <div className="voice-error-actions">
        {code === 'mic_blocked' ? (
          <button type="button" className="button button-secondary button-sm" onClick={() => void openMicSettings(currentLanguage())}>
            {t('voice.action.open_mic_settings')}
          </button>
        ) : null}
        {retry ? (
          <button type="button" className="button button-primary button-sm" onClick={() => void controller.retry()}>
            {t('voice.action.retry')}
          </button>
        ) : null}
        {code === 'host_offline' ? (
          <button type="button" className="button button-secondary button-sm" onClick={() => void controller.leave()}>
            {t('voice.action.leave')}
          </button>
        ) : null}
        <button type="button" className="button button-quiet button-sm" onClick={() => void copy()}>
          {t('voice.action.copy_diagnostics')}
        </button>
        {code !== 'host_offline' ? (
          <button type="button" className="button button-quiet button-sm" onClick={() => void controller.dismiss()}>
            {t('voice.action.dismiss')}
          </button>
        ) : null}
      </div>
      {note ? (
        <p className="voice-note" role="status">
          {t(note)}
        </p>
      ) : null}
    </div>
  );
}

export function VoicePanel() {
  const t = useT();
  const phase = useVoice('phase');
  const target = useVoice('target');
  const hasError = useStore(controller.store, (s) => s.error !== null);
  const lkReconnecting = useVoice('lkReconnecting');
  const serverMuted = useVoice('serverMuted');
  const audioBlocked = useVoice('audioBlocked');
  const pttKey = useStore(prefsStore, (p) => p.pttKey);
  const ptt = useStore(prefsStore, (p) => p.inputMode === 'ptt') && phase === 'connected';
  // the gate opens and shuts as the user talks; only push-to-talk shows it
  const onAir = useStore(controller.store, (s) => ptt && s.onAir);
  const channel = useChannelName(target);
  const guild = useGuildName(target);
  if (phase === 'idle' && !hasError) return null;
  const key = pttKey ? keyName(pttKey) : null;
  return (
    <section className="voice-panel" aria-label={t('voice.panel.label')} data-testid="voice-panel" data-phase={phase}>
      <div className="voice-panel-head">
        <div className="voice-panel-status">
          <strong role="status">{t(statusKey(phase, lkReconnecting))}</strong>
          {channel ? <span className="voice-panel-where">{t('voice.panel.where', { channel, guild: guild ?? '' })}</span> : null}
        </div>
        {phase !== 'error' ? <Latency phase={phase} lkReconnecting={lkReconnecting} /> : null}
        {phase !== 'error' && phase !== 'idle' ? (
          <Tooltip label={t('voice.action.leave')}>
            <button type="button" className="icon-button voice-leave" aria-label={t('voice.action.leave')} data-testid="voice-leave" onClick={(e) => void leaveFromPanel(e.detail === 0)}>
              <PhoneOff size={16} aria-hidden="true" />
            </button>
          </Tooltip>
        ) : null}
      </div>
      {ptt ? <p className="voice-ptt" data-testid="voice-ptt">{key === null ? t('voice.panel.ptt_no_key') : onAir ? t('voice.panel.on_air', { key }) : t('voice.panel.ptt_hint', { key })}</p> : null}
      {serverMuted && phase === 'connected' ? <p className="voice-server-muted">{t('voice.panel.server_muted')}</p> : null}
      {audioBlocked && phase === 'connected' ? (
        <p className="voice-audio-blocked">
          {t('voice.panel.audio_blocked')}{' '}
          <button type="button" className="button button-primary button-sm" onClick={() => void controller.startAudio()}>
            {t('voice.action.start_audio')}
          </button>
        </p>
      ) : null}
      <ErrorBox phase={phase} channel={channel} />
      {phase === 'error' && target ? (
        <button type="button" className="button button-secondary button-sm" onClick={() => void controller.retry()}>
          {t('voice.panel.rejoin', { channel: channel ?? t('voice.panel.this_channel') })}
        </button>
      ) : null}
      {phase !== 'error' ? (
        <Tooltip label={t('voice.host_powers')}>
          <p className="voice-host-notice" tabIndex={0}>
            {t('voice.host_notice')}
          </p>
        </Tooltip>
      ) : null}
    </section>
  );
}

function MutedHint() {
  const t = useT();
  const on = useStore(controller.store, (s) => s.mutedHint);
  if (!on) return null;
  return (
    <p className="voice-muted-hint" role="status" data-testid="voice-muted-hint">
      {t('voice.muted_hint')}
    </p>
  );
}

export function UserBarVoice() {
  const t = useT();
  const connected = useStore(controller.store, (s) => s.phase === 'connected');
  const selfMute = useVoice('selfMute');
  const selfDeaf = useVoice('selfDeaf');
  const micError = useVoice('micError');
  const speaking = useStore(controller.store, (s) => s.localSpeaking && s.onAir);
  const muteRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (connected && controller.focusOnConnect) {
      controller.focusOnConnect = false;
      muteRef.current?.focus();
    }
  }, [connected]);
  const muted = selfMute || selfDeaf;
  const quick = (kind: 'input' | 'output', anchor: HTMLElement) => invokeCommand('voice.devices', { anchor, kind });
  const onMenu = (kind: 'input' | 'output') => (e: React.MouseEvent<HTMLButtonElement>) => {
    e.preventDefault();
    quick(kind, e.currentTarget);
  };
  const onKey = (kind: 'input' | 'output') => (e: React.KeyboardEvent<HTMLButtonElement>) => {
    if (e.key === 'ContextMenu' || (e.shiftKey && e.key === 'F10')) {
      e.preventDefault();
      quick(kind, e.currentTarget);
    }
  };
  const muteLabel = t(muted ? 'voice.tooltip.unmute' : 'voice.tooltip.mute', { shortcut: t('voice.shortcut.mute') });
  const deafLabel = t(selfDeaf ? 'voice.tooltip.undeafen' : 'voice.tooltip.deafen', { shortcut: t('voice.shortcut.deafen') });
  return (
    <div className="voice-userbar" data-testid="voice-userbar" data-speaking={speaking ? 'true' : undefined}>
      <MutedHint />
      <Tooltip label={`${muteLabel} · ${t('voice.tooltip.devices_hint')}`}>
        <button ref={muteRef} type="button" className="icon-button voice-mute" aria-label={muteLabel} aria-pressed={muted} data-testid="voice-mute" onClick={() => void controller.toggleMute()} onContextMenu={onMenu('input')} onKeyDown={onKey('input')}>
          {muted ? <MicOff size={16} aria-hidden="true" /> : <Mic size={16} aria-hidden="true" />}
          {micError ? <span className="voice-badge" aria-label={t('voice.participant.mic_error')} /> : null}
        </button>
      </Tooltip>
      <Tooltip label={`${deafLabel} · ${t('voice.tooltip.devices_hint')}`}>
        <button type="button" className="icon-button voice-deafen" aria-label={deafLabel} aria-pressed={selfDeaf} data-testid="voice-deafen" onClick={() => void controller.toggleDeafen()} onContextMenu={onMenu('output')} onKeyDown={onKey('output')}>
          {selfDeaf ? <HeadphoneOff size={16} aria-hidden="true" /> : <Headphones size={16} aria-hidden="true" />}
        </button>
      </Tooltip>
    </div>
  );
}

// The speaking glow of this user's avatar in the user bar.
export function useLocalGlow(): boolean {
  return useStore(controller.store, (s) => s.phase === 'connected' && s.localSpeaking && s.onAir && !(s.selfMute || s.selfDeaf || s.serverMuted || s.micError));
}

interface ParticipantView {
  state: VoiceState;
  member: Member | undefined;
}

function nameOf(p: ParticipantView): string {
  if (p.member) return displayLabel(p.member);
  return p.state.user_id;
}

// Each row reads only its own part of the session: the levels change
// several times a second, and a whole list drawn again for each change is
// a long task on a loaded machine.
export function VoiceParticipants({ host, guildId, channelId }: { host: string; guildId: string; channelId: string }) {
  const t = useT();
  const key = guildKey(host, guildId);
  const entry = useStore(guildStore, (g) => g.guilds[key]);
  const relayed = useStore(relayedStore, (r) => r[key]);
  const here = useStore(controller.store, (s) => s.phase === 'connected' && s.target?.guild.host === host && s.target.guild.guild_id === guildId && s.target.channelId === channelId);
  if (!entry) return null;
  const list: ParticipantView[] = entry.full.voice_states.filter((v) => v.channel_id === channelId).map((v) => ({ state: v, member: entry.full.members.find((m) => m.user_id === v.user_id) }));
  if (list.length === 0) return null;
  return (
    <ul className="voice-participants" aria-label={t('voice.participants.label')} data-testid="voice-participants">
      {list.map((p) => (
        <ParticipantRow key={p.state.user_id} state={p.state} member={p.member} host={host} guildId={guildId} channelId={channelId} mine={here && p.state.user_id === entry.myUserId} here={here} relayed={relayed?.[p.state.user_id] === true} />
      ))}
    </ul>
  );
}

type RowState = VoiceState & { self_mute?: boolean; self_deaf?: boolean; server_mute?: boolean; mic_error?: boolean; camera?: boolean; screen?: boolean; rtt_ms?: number | null };

// Its props are the store's own objects, so a list drawn again for one
// host-relayed flag draws only the row whose flag changed.
const ParticipantRow = memo(function ParticipantRow({ state, member, host, guildId, channelId, mine, here, relayed }: { state: VoiceState; member: Member | undefined; host: string; guildId: string; channelId: string; mine: boolean; here: boolean; relayed: boolean }) {
  const t = useT();
  const uid = state.user_id;
  const st = state as RowState;
  const muted = useStore(controller.store, (s) => (mine ? s.selfMute : st.self_mute === true));
  const deaf = useStore(controller.store, (s) => (mine ? s.selfDeaf : st.self_deaf === true));
  const serverMuted = useStore(controller.store, (s) => (mine ? s.serverMuted : st.server_mute === true));
  const micError = useStore(controller.store, (s) => (mine ? s.micError : st.mic_error === true));
  const closed = muted || deaf || serverMuted || micError;
  const speaking = useStore(controller.store, (s) => {
    if (mine) return s.localSpeaking && s.onAir && !closed;
    if (here && s.subscribed[uid] && !s.customOutput[uid]) return s.levelSpeaking[uid] === true;
    return relayed;
  });
  const rtt = useStore(controller.store, (s) => (mine ? s.latency.rttMs : typeof st.rtt_ms === 'number' ? st.rtt_ms : null));
  const name = nameOf({ state, member });
  return (
    <li data-ctx="member" data-ctx-host={host} data-ctx-guild-id={guildId} data-ctx-user-id={uid} data-ctx-source="voice" data-speaking={speaking ? 'true' : undefined} data-testid="voice-participant">
      <Tooltip label={rtt === null ? t('voice.participant.rtt_unknown') : t('voice.participant.rtt', { ms: rtt })}>
        <button type="button" className="voice-participant" onClick={(e) => invokeCommand('profile.open', { host, guildId, userId: uid, anchor: e.currentTarget })}>
          <Avatar userId={uid} host={host} sha256={member?.avatar_sha256 ?? null} name={name} size={24} speaking={speaking} />
          <bdi className="voice-participant-name">{name}</bdi>
          {st.camera === true && st.screen !== true ? <Video size={12} aria-label={t('voice.channel.camera')} /> : null}
          {micError ? <AlertTriangle size={12} aria-label={t('voice.participant.mic_error')} /> : serverMuted ? <MicOff size={12} aria-label={t('voice.participant.server_muted')} /> : muted ? <MicOff size={12} aria-label={t('voice.participant.muted')} /> : null}
          {deaf ? <HeadphoneOff size={12} aria-label={t('voice.participant.deafened')} /> : null}
        </button>
      </Tooltip>
      {st.screen === true ? (
        <button type="button" className="voice-live" aria-label={t('voice.channel.live_label')} data-testid="voice-live" onClick={() => invokeCommand('video.watch', { host, guildId, channelId, userId: uid })}>
          {t('voice.channel.live')}
        </button>
      ) : null}
    </li>
  );
});

