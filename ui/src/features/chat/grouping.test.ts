// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { isEmojiOnly, layoutRows } from './grouping';
import type { Message } from './types';

const T0 = new Date(2026, 2, 10, 12, 0, 0).getTime();
let n = 0;
const msg = (at: number, author = 'A', extra: Partial<Message> = {}): Message => ({ id: `M${String(++n).padStart(4, '0')}`, channel_id: 'C', guild_id: 'G', author_id: author, content: 'x', attachments: [], created_at_ms: at, edited_at_ms: null, nonce: null, ...extra });
const grouped = (list: Message[]) => layoutRows(list).map((r) => r.grouped);

describe('grouping', () => {
  it.each([
    { name: '6 min 59 s after the first is grouped', list: () => [msg(T0), msg(T0 + 419_000)], want: [false, true] },
    { name: '7 min after the first starts anew', list: () => [msg(T0), msg(T0 + 420_000)], want: [false, false] },
    { name: 'the span counts from the first, not the previous', list: () => [msg(T0), msg(T0 + 300_000), msg(T0 + 430_000)], want: [false, true, false] },
    { name: 'another author starts anew', list: () => [msg(T0), msg(T0 + 1000, 'B')], want: [false, false] },
    { name: 'a reply starts anew', list: () => [msg(T0), msg(T0 + 1000, 'A', { reference: { message_id: 'X', author_id: 'B', snippet: '', deleted: false } })], want: [false, false] },
    { name: 'an older message starts anew', list: () => [msg(T0), msg(T0 + 5000), msg(T0 + 4000)], want: [false, true, false] },
  ])('$name', ({ list, want }) => {
    expect(grouped(list())).toEqual(want);
  });

  it('holds at most 30 messages: the 30th joins, the 31st starts anew', () => {
    const list = Array.from({ length: 32 }, (_, i) => msg(T0 + i * 1000));
    const g = grouped(list);
    expect(g[29]).toBe(true);
    expect(g[30]).toBe(false);
    expect(g[31]).toBe(true);
  });

  it('puts no divider on the first message while older history is not loaded', () => {
    expect(layoutRows([msg(T0), msg(T0 + 1000)], false).map((r) => [r.dayDivider, r.grouped])).toEqual([
      [false, false],
      [false, true],
    ]);
  });

  it('puts a day divider on the first message and on a change of day, which also breaks a group', () => {
    const late = new Date(2026, 2, 10, 23, 59, 0).getTime();
    const rows = layoutRows([msg(late), msg(late + 120_000)]);
    expect(rows.map((r) => [r.dayDivider, r.grouped])).toEqual([
      [true, false],
      [true, false],
    ]);
  });
});

describe('emoji-only', () => {
  it.each([
    ['👍👍', true],
    [' 🎉 \n 👍🏽 ', true],
    ['👨‍👩‍👧‍👦', true],
    ['🇫🇷', true],
    ['❤️', true],
    ['©®', false],
    ['™', false],
    ['👍 ok', false],
    ['', false],
    ['   ', false],
    ['😀'.repeat(27), true],
    ['😀'.repeat(28), false],
    ['1', false],
  ])('%j: %s', (text, want) => {
    expect(isEmojiOnly(text)).toBe(want);
  });
});
