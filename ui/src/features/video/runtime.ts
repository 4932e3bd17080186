// The page's one video controller, attached to the voice room while the
// voice session is connected, wired to the shell's capture arming, the
// preferences, streamer mode and the `video.watch` command.
import { prefsStore, setSharingScreen } from '../../bridge/prefs';
import { videoArmCapture } from '../../bridge/ipc';
import { registerCommand } from '../guilds/bus';
import { controller as voice, joinVoice } from '../voice/runtime';
import { shareCodecFor, warmShareCodec } from './codec';
import { VideoController, type CameraDevice } from './controller';
import { readVideoPrefs, SCREEN_PRESETS, VIDEO_PREFS_KEY, type VideoPrefs } from './model';
import type { VideoRoom } from './seam';

function loadPrefs(): VideoPrefs {
  try {
    return readVideoPrefs(localStorage.getItem(VIDEO_PREFS_KEY));
  } catch {
    return readVideoPrefs(null);
  }
}

function savePrefs(p: VideoPrefs): void {
  try {
    localStorage.setItem(VIDEO_PREFS_KEY, JSON.stringify(p));
  } catch {
    // kept for this page only
  }
}

export async function listCameras(): Promise<CameraDevice[]> {
  const all = (await navigator.mediaDevices?.enumerateDevices?.()) ?? [];
  return all.filter((d) => d.kind === 'videoinput' && d.deviceId !== '').map((d) => ({ deviceId: d.deviceId, label: d.label }));
}

export const video = new VideoController({
  arm: (kind) => videoArmCapture(kind),
  autoWatch: () => prefsStore.get().autoWatchStreams,
  deafened: () => voice.state.selfDeaf,
  loadPrefs,
  savePrefs,
  listCameras,
  setSharing: setSharingScreen,
  now: () => Date.now(),
  codec: shareCodecFor,
  warmCodec: (preset) => void warmShareCodec(SCREEN_PRESETS[preset].height, SCREEN_PRESETS[preset].fps).catch(() => {}),
});

let started = false;

export function startVideo(): () => void {
  if (started) return () => {};
  started = true;
  const offs: (() => void)[] = [];
  let attached: VideoRoom | null = null;
  let deaf = voice.state.selfDeaf;
  const follow = () => {
    const s = voice.state;
    const room = s.phase === 'connected' ? (voice.liveRoom?.video?.() ?? null) : null;
    if (room !== attached) {
      attached = room;
      if (room) video.attach(room, s.identity ?? voice.liveRoom?.identity ?? '');
      else video.detach();
    } else if (s.selfDeaf !== deaf) video.refresh();
    deaf = s.selfDeaf;
  };
  offs.push(voice.store.subscribe(follow));
  follow();
  let auto = prefsStore.get().autoWatchStreams;
  offs.push(
    prefsStore.subscribe(() => {
      const a = prefsStore.get().autoWatchStreams;
      if (a !== auto) {
        auto = a;
        video.refresh();
      }
    }),
  );
  const devices = () => void video.refreshCameras();
  navigator.mediaDevices?.addEventListener?.('devicechange', devices);
  offs.push(() => navigator.mediaDevices?.removeEventListener?.('devicechange', devices));
  offs.push(
    registerCommand('video.watch', (a) => {
      if (typeof a.host !== 'string' || typeof a.guildId !== 'string' || typeof a.userId !== 'string') return;
      const s = voice.state;
      const channelId = typeof a.channelId === 'string' ? a.channelId : null;
      const here = s.target && s.target.guild.host === a.host && s.target.guild.guild_id === a.guildId && (channelId === null || s.target.channelId === channelId) && (s.phase === 'connected' || s.phase === 'joining');
      if (!here && channelId) joinVoice({ guild: { host: a.host, guild_id: a.guildId }, channelId });
      video.requestWatch(a.userId);
    }),
  );
  return () => {
    for (const off of offs.splice(0)) off();
    video.detach();
    started = false;
  };
}
