// Channel order, grouping and colours.
import type { Channel, ChannelKind } from './types';

export const CHANNEL_COLORS = ['red', 'orange', 'yellow', 'green', 'teal', 'blue', 'purple', 'pink', 'grey'] as const;
export type ChannelColor = (typeof CHANNEL_COLORS)[number];

export function channelColor(c: Pick<Channel, 'color'>): ChannelColor | null {
  return (CHANNEL_COLORS as readonly unknown[]).includes(c.color) ? (c.color as ChannelColor) : null;
}

export function byPosition(a: Channel, b: Channel): number {
  return a.position - b.position || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
}

export interface ChannelGroup {
  category: Channel | null;
  text: Channel[];
  voice: Channel[];
  unknown: Channel[];
}

const kindOf = (c: Channel): Exclude<ChannelKind, 'category'> => (c.kind === 'text' || c.kind === 'voice' ? c.kind : 'unknown');

// The category a channel belongs to, when its parent is a category of the guild.
export function categoryOf(channels: readonly Channel[], c: Channel): string | null {
  if (c.kind === 'category' || !c.parent_id) return null;
  const parent = channels.find((p) => p.id === c.parent_id);
  return parent && parent.kind === 'category' ? parent.id : null;
}

export function groupChannels(channels: readonly Channel[]): ChannelGroup[] {
  const sorted = [...channels].sort(byPosition);
  const top: ChannelGroup = { category: null, text: [], voice: [], unknown: [] };
  const groups = new Map<string, ChannelGroup>();
  for (const c of sorted) if (c.kind === 'category') groups.set(c.id, { category: c, text: [], voice: [], unknown: [] });
  for (const c of sorted) {
    if (c.kind === 'category') continue;
    const cat = categoryOf(channels, c);
    (cat ? groups.get(cat)! : top)[kindOf(c)].push(c);
  }
  return [top, ...groups.values()];
}

// Text channels then voice channels, group by group.
export function navigableChannels(channels: readonly Channel[]): Channel[] {
  return groupChannels(channels).flatMap((g) => [...g.text, ...g.voice]);
}

export function firstTextChannel(channels: readonly Channel[]): Channel | null {
  return groupChannels(channels).flatMap((g) => g.text)[0] ?? null;
}

// Channels of the same kind in the same category, in order.
export function siblings(channels: readonly Channel[], c: Channel): Channel[] {
  if (c.kind === 'category') return channels.filter((x) => x.kind === 'category').sort(byPosition);
  const cat = categoryOf(channels, c);
  return channels.filter((x) => x.kind === c.kind && categoryOf(channels, x) === cat).sort(byPosition);
}
