// Day dividers, message groups and the large display of emoji-only messages.
import type { Message } from './types';

// Past this a new group starts even for the same author.
export const GROUP_SPAN_MS = 420_000;
export const GROUP_MAX = 30;

export const sameDay = (a: number, b: number) => {
  const x = new Date(a);
  const y = new Date(b);
  return x.getFullYear() === y.getFullYear() && x.getMonth() === y.getMonth() && x.getDate() === y.getDate();
};

export interface Row {
  message: Message;
  dayDivider: boolean;
  grouped: boolean;
}

// The first message of a window whose older history is not loaded yet gets
// no divider: the page before it would take it away and shift the view.
export function layoutRows(messages: readonly Message[], startLoaded = true): Row[] {
  const rows: Row[] = [];
  let first: Message | null = null;
  let size = 0;
  for (let i = 0; i < messages.length; i++) {
    const m = messages[i]!;
    const prev = i > 0 ? messages[i - 1]! : null;
    const dayDivider = prev === null ? startLoaded : !sameDay(prev.created_at_ms, m.created_at_ms);
    const grouped =
      prev !== null &&
      first !== null &&
      sameDay(prev.created_at_ms, m.created_at_ms) &&
      !m.reference &&
      m.author_id === prev.author_id &&
      m.author_id === first.author_id &&
      m.created_at_ms >= prev.created_at_ms &&
      m.created_at_ms - first.created_at_ms < GROUP_SPAN_MS &&
      size < GROUP_MAX;
    if (grouped) size++;
    else {
      first = m;
      size = 1;
    }
    rows.push({ message: m, dayDivider, grouped });
  }
  return rows;
}

export const MAX_BIG_EMOJI = 27;
const MAX_BIG_CHARS = 1000;
const segmenter = typeof Intl.Segmenter === 'function' ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;
const EMOJI = /^(?:\p{Extended_Pictographic}|\p{Regional_Indicator})/u;
// these three are pictographic in Unicode but read as text
const TEXT_SIGNS = new Set(['©', '®', '™']);

// 1 to 27 emoji, whitespace aside.
export function isEmojiOnly(content: string): boolean {
  if (content.length > MAX_BIG_CHARS || !segmenter) return false;
  let count = 0;
  for (const { segment } of segmenter.segment(content)) {
    if (/^\s+$/u.test(segment)) continue;
    const bare = segment.replace(/\uFE0F/gu, '');
    if (TEXT_SIGNS.has(bare) || !EMOJI.test(segment)) return false;
    if (++count > MAX_BIG_EMOJI) return false;
  }
  return count > 0;
}
