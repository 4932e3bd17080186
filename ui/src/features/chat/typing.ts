// Who is typing in a channel: others whose time has not passed, known as members, by id.
import type { Member } from '../guilds/types';
import { displayLabel } from '../../ui/Name';

export type TypingText = { key: 'chat.typing.one'; vars: { name: string } } | { key: 'chat.typing.two'; vars: { first: string; second: string } } | { key: 'chat.typing.many'; vars: Record<string, never> };

export function typingText(entries: Readonly<Record<string, number>> | undefined, members: readonly Member[], me: string, now: number): TypingText | null {
  if (!entries) return null;
  const names = Object.keys(entries)
    .filter((id) => id !== me && entries[id]! > now)
    .sort()
    .map((id) => members.find((m) => m.user_id === id))
    .filter((m): m is Member => m !== undefined)
    .map(displayLabel);
  if (names.length === 0) return null;
  if (names.length === 1) return { key: 'chat.typing.one', vars: { name: names[0]! } };
  if (names.length === 2) return { key: 'chat.typing.two', vars: { first: names[0]!, second: names[1]! } };
  return { key: 'chat.typing.many', vars: {} };
}

// When the indicator must be drawn again: the earliest typing time still ahead.
export function nextExpiry(entries: Readonly<Record<string, number>> | undefined, now: number): number | null {
  if (!entries) return null;
  const ahead = Object.values(entries).filter((t) => t > now);
  return ahead.length ? Math.min(...ahead) : null;
}
