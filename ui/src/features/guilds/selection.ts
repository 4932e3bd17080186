// What is selected: corrected against the guild store, remembered per account.
import { appStore, select, type Selection } from '../../app/store';
import type { GuildRef } from '../../bridge/types';
import { accountDoc, setEntry, setLastView, type AccountDoc } from './accountStore';
import { firstTextChannel } from './channels';
import { guildStore, type GuildState } from './store';
import { guildKey } from './types';

const NONE: Selection = { guild: null, channelId: null };

const textChannel = (s: GuildState, key: string, id: string | null | undefined) =>
  id ? (s.guilds[key]?.full.channels.find((c) => c.id === id && c.kind === 'text') ?? null) : null;

// A guild not in the store means none; a channel not in the guild its first text channel.
export function correctSelection(s: GuildState, sel: Selection): Selection {
  if (!sel.guild) return NONE;
  const entry = s.guilds[guildKey(sel.guild.host, sel.guild.guild_id)];
  if (!entry) return NONE;
  const channels = entry.full.channels;
  const channelId = sel.channelId && channels.some((c) => c.id === sel.channelId) ? sel.channelId : (firstTextChannel(channels)?.id ?? null);
  return { guild: sel.guild, channelId };
}

const sameSelection = (a: Selection, b: Selection) =>
  a.channelId === b.channelId && (a.guild === b.guild || (a.guild !== null && b.guild !== null && a.guild.host === b.guild.host && a.guild.guild_id === b.guild.guild_id));

let leaveHooks: ((left: Selection) => void)[] = [];

// Run when the selected channel changes (the message view drops a detached window).
export function onChannelLeft(h: (left: Selection) => void): () => void {
  leaveHooks.push(h);
  return () => {
    leaveHooks = leaveHooks.filter((x) => x !== h);
  };
}

export function applySelection(request: Selection): void {
  const s = guildStore.get();
  const next = correctSelection(s, request);
  const prev = appStore.get().selection;
  if (!sameSelection(prev, next) && prev.channelId !== next.channelId) for (const h of leaveHooks) h(prev);
  if (!sameSelection(prev, next)) select(next.guild, next.channelId);
  if (next.guild && textChannel(s, guildKey(next.guild.host, next.guild.guild_id), next.channelId)) {
    setEntry('lastChannel', guildKey(next.guild.host, next.guild.guild_id), next.channelId!);
    setLastView({ host: next.guild.host, guildId: next.guild.guild_id, channelId: next.channelId });
  }
}

let userSelected = false;

// Opening, creating or joining a guild counts as the user's own choice.
export function selectByUser(request: Selection): void {
  userSelected = true;
  applySelection(request);
}

export function userHasSelected(): boolean {
  return userSelected;
}

export function resetUserSelected(): void {
  userSelected = false;
}

// The rail's button: the guild's last text channel, else its first.
export function openGuild(ref: GuildRef): void {
  const s = guildStore.get();
  const key = guildKey(ref.host, ref.guild_id);
  const last = accountDoc.get().lastChannel[key];
  const channelId = textChannel(s, key, last)?.id ?? null;
  selectByUser({ guild: ref, channelId });
}

const isWelcome = (name: string) => name.replace(/^#/, '').toLowerCase() === 'bienvenue';

export function startupChoice(s: GuildState, doc: AccountDoc): Selection | null {
  const pick = (key: string, preferred: string | null) => {
    const entry = s.guilds[key]!;
    const channels = entry.full.channels;
    const id = (preferred && channels.some((c) => c.id === preferred) ? preferred : null) ?? textChannel(s, key, doc.lastChannel[key])?.id ?? firstTextChannel(channels)?.id ?? null;
    return { guild: { host: entry.host, guild_id: entry.full.guild.id }, channelId: id };
  };
  const lv = doc.lastView;
  if (lv && s.guilds[guildKey(lv.host, lv.guildId)]) return pick(guildKey(lv.host, lv.guildId), lv.channelId);
  const byDefault = s.order.find((k) => s.guilds[k]?.full.guild.is_default === true);
  if (byDefault) {
    const entry = s.guilds[byDefault]!;
    const welcome = entry.full.channels.filter((c) => c.kind === 'text' && isWelcome(c.name)).sort((a, b) => a.position - b.position || (a.id < b.id ? -1 : 1))[0];
    return { guild: { host: entry.host, guild_id: entry.full.guild.id }, channelId: welcome?.id ?? firstTextChannel(entry.full.channels)?.id ?? null };
  }
  const first = s.order.find((k) => s.guilds[k]);
  return first ? pick(first, null) : null;
}
