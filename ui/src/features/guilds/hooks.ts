import { useEffect } from 'react';
import { useStore } from '../../app/observable';
import { appStore } from '../../app/store';
import { guildStore, type GuildEntry } from './store';
import { guildKey } from './types';
import { startGuilds } from './subscription';

// Every guild screen holds the subscription while it is mounted.
export function useGuildSubscription(): void {
  useEffect(() => startGuilds(), []);
}

export function useSelectedGuild(): GuildEntry | null {
  const sel = useStore(appStore, (s) => s.selection.guild);
  return useStore(guildStore, (s) => (sel ? (s.guilds[guildKey(sel.host, sel.guild_id)] ?? null) : null));
}

export const useSelectedChannelId = () => useStore(appStore, (s) => s.selection.channelId);
