import { describe, expect, it } from 'vitest';
import { decodeTime } from 'ulid';
import type { Channel, Member } from '../guilds/types';
import { afterBound, beforeBound, highlightRanges, inFilter, normalise, parseDate, parseSearch, replaceInFilter, resolveFrom, resolveIn } from './search';

const member = (user_id: string, handle: string, display_name: string): Member => ({ user_id, guild_id: 'G', handle, display_name, description_md: '', avatar_sha256: null, roles: [], joined_at: 0 });
const channel = (id: string, name: string, kind: Channel['kind'] = 'text'): Channel => ({ id, guild_id: 'G', kind, name, position: 0 });

describe('search parsing', () => {
  it.each([
    { input: 'hello world', want: { q: 'hello world' } },
    { input: 'from:@bea in:#general has:Images hello', want: { q: 'hello', from: 'bea', in: 'general', has: 'image' } },
    { input: 'has:pièce x', want: { has: 'attachment' } },
    { input: 'has:fichiers x', want: { has: 'file' } },
    { input: 'in:"team room" "exact phrase" word', want: { in: 'team room', q: '"exact phrase" word' } },
    { input: 'FROM:ann x', want: { from: 'ann' } },
    { input: 'unknown:key stays', want: { q: 'unknown:key stays' } },
    { input: '"unterminated phrase', want: { q: '"unterminated phrase"' } },
  ])('$input', ({ input, want }) => {
    const r = parseSearch(input);
    expect(r.ok).toBe(true);
    if (r.ok) expect(r.parsed).toMatchObject(want);
  });

  it.each([
    { input: 'has:pictures x', key: 'chat.search.bad_filter', vars: { filter: 'has:pictures' } },
    { input: 'before:2025-02-31 x', key: 'chat.search.bad_filter', vars: { filter: 'before:2025-02-31' } },
    { input: 'after:31.02.2025 x', key: 'chat.search.bad_filter', vars: { filter: 'after:31.02.2025' } },
    { input: 'before:25-01-01 x', key: 'chat.search.bad_filter', vars: { filter: 'before:25-01-01' } },
    { input: 'from:bea', key: 'chat.search.need_words' },
    { input: '!!! ???', key: 'chat.search.need_words' },
    { input: 'x'.repeat(101), key: 'chat.search.too_long' },
    { input: 'a b c d e f g h i', key: 'chat.search.too_many_words' },
  ])('$input is refused', ({ input, key, vars }) => {
    const r = parseSearch(input);
    expect(r.ok ? null : r.error).toEqual(vars ? { key, vars } : { key });
  });

  it('accepts exactly 100 code points and 8 words', () => {
    expect(parseSearch('😀'.repeat(99) + 'x').ok).toBe(true);
    expect(parseSearch('a b c d e f g h').ok).toBe(true);
  });

  it.each([
    ['2024-02-29', { y: 2024, m: 2, d: 29 }],
    ['29.2.2024', { y: 2024, m: 2, d: 29 }],
    ['1/12/2025', { y: 2025, m: 12, d: 1 }],
    ['2025-02-29', null],
    ['31/04/2025', null],
    ['1.2/2025', null],
  ])('date %s', (text, want) => {
    expect(parseDate(text)).toEqual(want);
  });
});

describe('date bounds', () => {
  it('before is the start of the local day, after its last millisecond', () => {
    const day = { y: 2025, m: 3, d: 30 };
    const before = beforeBound(day);
    const after = afterBound(day);
    expect(before).toMatch(/^[0-9A-HJKMNP-TV-Z]{10}0{16}$/);
    expect(after).toMatch(/^[0-9A-HJKMNP-TV-Z]{10}Z{16}$/);
    expect(decodeTime(before)).toBe(new Date(2025, 2, 30).getTime());
    expect(decodeTime(after)).toBe(new Date(2025, 2, 31).getTime() - 1);
    // every id of that day sorts between them
    expect(before < after).toBe(true);
  });
});

describe('from and in', () => {
  const members = [member('U1', 'anna@h.test', 'Anna'), member('U2', 'annabel@h.test', 'Annabel'), member('U3', 'zoe@h.test', 'Zoé')];

  it.each([
    { value: 'anna', want: 'U1' },
    { value: '@Annabel', want: 'U2' },
    { value: 'zoe', want: 'U3' },
    { value: 'zoe@h.test', want: 'U3' },
    { value: 'annab', want: 'U2' },
    { value: 'ann', want: null },
    { value: 'nobody', want: null },
  ])('from:$value', ({ value, want }) => {
    const r = resolveFrom(value, members);
    expect(r.ok ? r.userId : null).toBe(want);
    if (!r.ok) expect(r.error).toEqual({ key: 'chat.search.unknown_member', vars: { name: value } });
  });

  it('in: takes the bound channel first, then the one text channel of that name', () => {
    const channels = [channel('C1', 'general'), channel('C2', 'Café'), channel('V1', 'cafe', 'voice'), channel('C3', 'dup'), channel('C4', 'dup')];
    expect(resolveIn('cafe', channels, null)).toEqual({ ok: true, channelId: 'C2' });
    expect(resolveIn('dup', channels, channels[4]!)).toEqual({ ok: true, channelId: 'C4' });
    expect(resolveIn('dup', channels, null).ok).toBe(false);
  });

  it('the field starts with the bound channel and replaces its filter', () => {
    expect(inFilter('general')).toBe('in:#general ');
    expect(inFilter('team "a" room')).toBe('in:"team a room" ');
    expect(replaceInFilter('in:#old hello from:bea', 'new')).toBe('in:#new hello from:bea');
  });
});

describe('normalising and highlighting', () => {
  it.each([
    ['Œuvre', 'oeuvre'],
    ['Straße', 'strasse'],
    ['Ærø', 'aerø'],
    ['Café', 'cafe'],
  ])('%s → %s', (a, b) => {
    expect(normalise(a)).toBe(b);
  });

  it('marks words that begin with a searched word', () => {
    const text = 'Le café des cafetières, caf!';
    expect(highlightRanges(text, ['CAFE']).map(([a, b]) => text.slice(a, b))).toEqual(['café', 'cafetières']);
  });
});
