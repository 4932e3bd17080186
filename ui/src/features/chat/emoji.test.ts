// @vitest-environment node
import { describe, expect, it } from 'vitest';
import compactEn from 'emojibase-data/en/compact.json';
import compactFr from 'emojibase-data/fr/compact.json';
import github from 'emojibase-data/en/shortcodes/github.json';
import emojibaseEn from 'emojibase-data/en/shortcodes/emojibase.json';
import emojibaseFr from 'emojibase-data/fr/shortcodes/emojibase.json';
import versions from 'emojibase-data/versions/emoji.json';
import messagesEn from 'emojibase-data/en/messages.json';
import messagesFr from 'emojibase-data/fr/messages.json';
import { buildEmojiData, replaceShortcodes, searchEmoji, shortcodeMatches, shortcodeQuery, type CompactEmoji, type ShortcodeTable } from './emoji';

// the published data sets the pages carry
const en = buildEmojiData(compactEn as CompactEmoji[], github as ShortcodeTable, emojibaseEn as ShortcodeTable, versions, messagesEn.groups);
const fr = buildEmojiData(compactFr as CompactEmoji[], github as ShortcodeTable, emojibaseFr as ShortcodeTable, versions, messagesFr.groups);
const byHex = (d: typeof en, hex: string) => d.list.find((e) => e.hexcode === hex);

describe('emoji data', () => {
  it('the compact sets carry no version, so the version table decides', () => {
    expect((compactEn as object[]).some((e) => 'version' in e)).toBe(false);
    expect(byHex(en, '1F971')).toBeDefined(); // yawning face, 12.0
    expect(byHex(en, '1F972')).toBeUndefined(); // smiling face with tear, 13.0
  });

  it('leaves out skin tones and sorts by group then order', () => {
    expect(byHex(en, '1F3FB')).toBeUndefined();
    const groups = en.list.map((e) => e.group);
    expect(groups).toEqual([...groups].sort((a, b) => a - b));
    expect(en.list[0]!.unicode).toBe('😀');
    expect(en.groups.map((g) => g.id)).not.toContain(2);
  });

  it('names each emoji by its first GitHub shortcode, else Emojibase, else its hex code', () => {
    expect(byHex(en, '1F44D')!.shortcode).toBe('+1');
    expect(byHex(en, '1F600')!.shortcode).toBe('grinning');
    const shortcodes = en.list.map((e) => e.shortcode);
    expect(new Set(shortcodes).size).toBe(shortcodes.length);
    expect(shortcodes.every((c) => /^[a-z0-9_+-]+$/.test(c))).toBe(true);
  });

  it('carries French labels and group names', () => {
    expect(byHex(fr, '1F600')!.label).not.toBe(byHex(en, '1F600')!.label);
    expect(fr.groups[0]!.name).not.toBe(en.groups[0]!.name);
    expect(searchEmoji(fr, 'grinning').length).toBeGreaterThan(0);
  });
});

describe('shortcodes on send', () => {
  it.each([
    // the data's characters carry their variation selector
    { text: 'ok :thumbsup:', want: 'ok \u{1F44D}\uFE0F' },
    { text: ':+1::heart:', want: '\u{1F44D}\uFE0F❤️' },
    { text: 'glued:heart:', want: 'glued:heart:' },
    { text: '(:heart:)', want: '(❤️)' },
    { text: ':heart:s', want: ':heart:s' },
    { text: ':HEART:', want: '❤️' },
    { text: ':not_a_code:', want: ':not_a_code:' },
    { text: '`:heart:`', want: '`:heart:`' },
    { text: '```\n:heart:\n```', want: '```\n:heart:\n```' },
    { text: 'a :x: :heart: b', want: 'a \u274C\uFE0F ❤️ b' },
  ])('"$text"', ({ text, want }) => {
    expect(replaceShortcodes(text, en.byCode)).toBe(want);
  });

  it('leave the text as typed while the data is missing', () => {
    expect(replaceShortcodes(':heart:', null)).toBe(':heart:');
  });
});

describe('shortcode completion', () => {
  it.each([
    { text: 'hi :he', caret: 6, want: 'he' },
    { text: ':h', caret: 2, want: null },
    { text: 'x:heart', caret: 7, want: null },
    { text: '`:heart', caret: 7, want: null },
    { text: '[:heart', caret: 7, want: 'heart' },
  ])('"$text" completes $want', ({ text, caret, want }) => {
    expect(shortcodeQuery(text, caret)?.query ?? null).toBe(want);
  });

  it('ranks the exact code first, then prefixes, one entry per emoji, at most 10', () => {
    const found = shortcodeMatches(en, 'heart');
    expect(found[0]!.unicode).toBe('❤️');
    expect(found.length).toBeLessThanOrEqual(10);
    expect(new Set(found).size).toBe(found.length);
    const codes = shortcodeMatches(en, 'smile').map((e) => e.shortcodes);
    expect(codes[0]).toContain('smile');
  });
});
