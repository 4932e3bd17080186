// What a new mention raises: the ping and the taskbar flash, each under its
// own rules.
import { appStore } from '../../app/store';
import { flashWindow } from '../../bridge/ipc';
import { prefsStore, streamerActive, type Prefs } from '../../bridge/prefs';
import { cuePlayer } from '../../media/cues';
import { accountDoc } from '../guilds/accountStore';
import { channelKey, guildKey } from '../guilds/types';

export interface Surroundings {
  prefs: Prefs;
  streamer: boolean;
  focused: boolean;
  selectedChannel: string | null;
}

export interface MentionAt {
  host: string;
  guildId: string;
  channelId: string;
}

export function isMuted(m: MentionAt, doc = accountDoc.get()): boolean {
  return doc.mutedChannels[channelKey(m.host, m.channelId)] === true || doc.mutedGuilds[guildKey(m.host, m.guildId)] === true;
}

// The ping: not for the channel being read in the focused window; never in
// streamer mode or do-not-disturb.
export function shouldPing(m: MentionAt, s: Surroundings): boolean {
  if (s.focused && s.selectedChannel === channelKey(m.host, m.channelId)) return false;
  return !s.streamer && !s.prefs.dnd;
}

export function shouldFlash(s: Surroundings): boolean {
  return s.prefs.flashTaskbar && !s.prefs.dnd && !s.focused && !s.streamer;
}

function surroundings(): Surroundings {
  const sel = appStore.get().selection;
  return {
    prefs: prefsStore.get(),
    streamer: streamerActive(),
    focused: document.hasFocus(),
    selectedChannel: sel.guild && sel.channelId ? channelKey(sel.guild.host, sel.channelId) : null,
  };
}

// Muted channels and guilds count their mentions but stay silent.
export function notifyMention(m: MentionAt): void {
  if (isMuted(m)) return;
  const s = surroundings();
  if (shouldFlash(s)) void flashWindow();
  if (shouldPing(m, s)) cuePlayer.play('ping');
}
