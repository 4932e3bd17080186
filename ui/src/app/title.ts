// The window title: the mention count, the channel, the guild, the program.
import { createStore } from './observable';

export interface TitleInputs {
  mentions: number;
  guildName: string | null;
  channel: { name: string; kind: string } | null;
}

// Filled by the guild store and the mention counts once they exist.
export const titleInputs = createStore<TitleInputs>({ mentions: 0, guildName: null, channel: null });

export function documentTitle({ mentions, guildName, channel }: TitleInputs, guildSelected: boolean): string {
  const prefix = mentions >= 1 ? `(${mentions > 99 ? '99+' : mentions}) ` : '';
  const parts: string[] = [];
  if (guildSelected) {
    if (channel) parts.push(channel.kind === 'text' ? `#${channel.name}` : channel.name);
    const g = guildName?.trim();
    if (g) parts.push(g);
  }
  parts.push('Brindle');
  return prefix + parts.join(' – ');
}
