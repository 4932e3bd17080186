// Channel changes a menu item or a dialog makes in one step: a move by one
// place, the colour, the category, read-only. Each answer is applied to the
// guild store as the host's own event would be.
import { createStore } from '../../app/observable';
import { coreCall } from '../../bridge/core';
import { translate } from '../../i18n/i18n';
import { updateAccountDoc } from './accountStore';
import { groupChannels, siblings, type ChannelColor } from './channels';
import { guildEvent, guildStore, type GuildEntry } from './store';
import { channelKey, isObject, type Channel } from './types';

// What the guild screens' polite live region reads out; `n` makes the same
// text count again.
export const announcement = createStore<{ text: string; n: number }>({ text: '', n: 0 });
export const announce = (text: string) => announcement.set((a) => ({ text, n: a.n + 1 }));

const apply = (host: string, d: unknown) => guildStore.set((s) => guildEvent(s, host, 'channel.update', d, Date.now()));
const refOf = (e: GuildEntry) => ({ host: e.host, guild_id: e.full.guild.id });

// One place up or down among its siblings: the two swap places. Null when
// there is no place that way.
export async function moveChannel(entry: GuildEntry, channel: Channel, dir: -1 | 1): Promise<{ pos: number; total: number } | null> {
  const sibs = siblings(entry.full.channels, channel);
  const at = sibs.findIndex((c) => c.id === channel.id);
  const to = at + dir;
  const other = sibs[to];
  if (at < 0 || !other) return null;
  const answer = await coreCall({ op: 'channel.update', guild: refOf(entry), channel_id: channel.id, name: null, position: to });
  apply(entry.host, { ...(isObject(answer) ? answer : channel), position: to });
  apply(entry.host, { ...other, position: at });
  return { pos: to + 1, total: sibs.length };
}

export const positionText = (channel: Channel, r: { pos: number; total: number }) => translate('guilds.channels.position_status', { name: channel.name, pos: r.pos, total: r.total });

export async function setChannelColor(entry: GuildEntry, channel: Channel, color: ChannelColor | null): Promise<void> {
  const answer = await coreCall({ op: 'channel.color', guild: refOf(entry), channel_id: channel.id, color });
  if (isObject(answer)) apply(entry.host, answer);
}

export async function moveToCategory(entry: GuildEntry, channel: Channel, categoryId: string | null): Promise<void> {
  const answer = await coreCall({ op: 'channel.move', guild: refOf(entry), channel_id: channel.id, category_id: categoryId, position: null });
  if (isObject(answer)) apply(entry.host, answer);
}

export async function setReadOnly(entry: GuildEntry, channel: Channel, readOnly: boolean): Promise<void> {
  const answer = await coreCall({ op: 'channel.update', guild: refOf(entry), channel_id: channel.id, name: null, position: null, read_only: readOnly });
  if (isObject(answer)) apply(entry.host, answer);
}

const categoriesOf = (entry: GuildEntry) => groupChannels(entry.full.channels).flatMap((g) => (g.category ? [g.category] : []));

export function allCollapsed(entry: GuildEntry, collapsed: Readonly<Record<string, true>>): boolean {
  const cats = categoriesOf(entry);
  return cats.length > 0 && cats.every((c) => collapsed[channelKey(entry.host, c.id)] === true);
}

// one write for every category
export function setAllCollapsed(entry: GuildEntry, collapsed: boolean): void {
  updateAccountDoc((doc) => {
    const next = { ...doc.collapsedCategories };
    for (const c of categoriesOf(entry)) {
      const key = channelKey(entry.host, c.id);
      if (collapsed) next[key] = true;
      else delete next[key];
    }
    return { ...doc, collapsedCategories: next };
  });
}

export const hasCategories = (entry: GuildEntry) => entry.full.channels.some((c) => c.kind === 'category');
