// @vitest-environment node
import { describe, expect, it } from 'vitest';
import categories from './fixtures/categories.json';
import { checkName, editSteps, expiryOf, inviteForm, memberCount, runEdit, sizeChoices, sizeToSend, sizeUnsupported, type ChannelFields, type EditStep } from './rules';

// Code points the engine's Unicode version does not know are left out: the
// table comes from another version's database.
const UNASSIGNED = /\p{Cn}/u;
const known = (cp: number) => !UNASSIGNED.test(String.fromCodePoint(cp));

describe('the name rule', () => {
  it('removes every control and format character, beside Python’s unicodedata', () => {
    const removed = categories.removed.filter(known);
    expect(removed.length).toBeGreaterThan(200);
    for (const cp of removed) {
      expect(checkName(`a${String.fromCodePoint(cp)}b`).name, `U+${cp.toString(16)}`).toBe('ab');
    }
    for (const [cp, cat] of categories.kept.filter(([cp]) => known(cp as number))) {
      const c = String.fromCodePoint(cp as number);
      expect(checkName(`a${c}b`).name, `U+${(cp as number).toString(16)} ${cat}`).toBe(`a${c}b`);
    }
  });

  it.each([
    ['zero width joiner', 'a\u200db', 'ab'],
    ['bidi isolates and overrides', '\u2066evil\u202e\u2069', 'evil'],
    ['a byte order mark', '\ufeffname', 'name'],
    ['blanks at both ends after removal', ' \u0007 name \u200b ', 'name'],
  ])('%s', (_, raw, want) => {
    expect(checkName(raw).name).toBe(want);
  });

  it.each([
    ['100 code points', 'x'.repeat(100), null, true],
    ['101 code points', 'x'.repeat(101), 'guilds.form.too_long', true],
    ['101 before removal, 100 after', 'x'.repeat(100) + '\u200d', null, true],
    ['an astral character counts once', '😀'.repeat(100), null, true],
    ['89: no counter', 'x'.repeat(89), null, false],
    ['90: the counter', 'x'.repeat(90), null, true],
    ['controls only', '\u0000\u200e\u2060', 'guilds.form.name_required', false],
    ['blank', '   ', 'guilds.form.name_required', false],
  ])('%s', (_, raw, error, counter) => {
    const got = checkName(raw);
    expect(got.error?.key ?? null).toBe(error);
    expect(got.counter).toBe(counter);
    if (error === 'guilds.form.too_long') expect(got.error?.vars).toEqual({ max: 100 });
  });
});

describe('invite options', () => {
  it.each([
    ['never', 'never', 'unlimited', { expires_in_s: null, never: true, max_uses: null }],
    ['an hour, 25 uses', '3600', '25', { expires_in_s: 3600, never: false, max_uses: 25 }],
    ['the defaults', '604800', 'unlimited', { expires_in_s: 604800, never: false, max_uses: null }],
    ['unknown ids fall back', '7200', '2', { expires_in_s: 604800, never: false, max_uses: null }],
    ['one use', '1800', '1', { expires_in_s: 1800, never: false, max_uses: 1 }],
  ])('%s', (_, expiry, uses, want) => {
    expect(inviteForm(expiry, uses)).toEqual(want);
  });
});

describe('what a preview reads as', () => {
  it.each([
    ['null never expires', null, 'never'],
    ['absent never expires', undefined, 'never'],
    ['seconds', 1_900_000_000, 'at'],
    ['zero', 0, 'unknown'],
    ['negative', -5, 'unknown'],
    ['NaN', Number.NaN, 'unknown'],
    ['infinite', Number.POSITIVE_INFINITY, 'unknown'],
    ['a text', '1900000000', 'unknown'],
    ['beyond what a date holds', 1e15, 'unknown'],
  ])('expiry: %s', (_, v, kind) => {
    expect(expiryOf(v).kind).toBe(kind);
  });

  it.each([
    [3, 3],
    [0, 0],
    [-1, null],
    [Number.NaN, null],
    [1e12, 1e12],
    [2.5, null],
    ['3', null],
    [undefined, null],
  ])('member count %s', (v, want) => {
    expect(memberCount(v)).toBe(want);
  });
});

describe('a guild’s file size', () => {
  it.each([
    ['the guild below the host', 100, 25, [10, 25, 50, 100], 25],
    ['no size of its own', 100, null, [10, 25, 50, 100], 100],
    ['above the host: the host’s', 100, 150, [10, 25, 50, 100], 100],
    ['zero: the host’s', 100, 0, [10, 25, 50, 100], 100],
    ['a size between the steps', 100, 30, [10, 25, 30, 50, 100], 30],
    ['a host between the steps', 40, 25, [10, 25, 40], 25],
  ])('%s', (_, host, current, options, shown) => {
    expect(sizeChoices(host, current)).toEqual({ options, shown, hostMax: host });
  });

  it('has no choices while the host’s limits are unknown', () => {
    expect(sizeChoices(null, 25)).toBeNull();
    expect(sizeChoices(undefined, 25)).toBeNull();
    expect(sizeChoices(0, 25)).toBeNull();
  });

  it('sends the host’s own value as a return to the default', () => {
    expect(sizeToSend(100, 100)).toBeNull();
    expect(sizeToSend(25, 100)).toBe(25);
  });

  it.each([
    ['null sent, null answered', null, null, false],
    ['null sent, absent answered', null, undefined, false],
    ['25 sent, null answered', 25, null, true],
    ['50 sent, 25 answered', 50, 25, true],
    ['25 sent, 25 answered', 25, 25, false],
  ])('does not support: %s', (_, sent, answered, unsupported) => {
    expect(sizeUnsupported(sent, answered)).toBe(unsupported);
  });
});

describe('an edit', () => {
  const before: ChannelFields = { name: 'general', color: null, categoryId: null, readOnly: false };

  it.each<[string, Partial<ChannelFields>, EditStep[]]>([
    ['nothing changed', {}, []],
    ['the name', { name: 'news' }, [{ step: 'update', name: 'news' }]],
    ['read-only alone', { readOnly: true }, [{ step: 'update', name: null, read_only: true }]],
    [
      'everything, in its order',
      { name: 'news', color: 'teal', categoryId: 'C', readOnly: true },
      [
        { step: 'update', name: 'news', read_only: true },
        { step: 'color', color: 'teal' },
        { step: 'move', category_id: 'C' },
      ],
    ],
    ['out of a category', { categoryId: null }, []],
  ])('%s', (_, change, steps) => {
    expect(editSteps(before, { ...before, ...change })).toEqual(steps);
  });

  const all = editSteps(before, { name: 'news', color: 'teal', categoryId: 'C', readOnly: false });
  it.each([
    ['the first fails', 'update', [], ['update']],
    ['the second fails', 'color', ['update'], ['update', 'color']],
    ['the third fails', 'move', ['update', 'color'], ['update', 'color', 'move']],
  ] as const)('%s: what succeeded is kept, nothing after is sent', async (_, failing, done, sent) => {
    const calls: string[] = [];
    const run = await runEdit(all, [], async (s) => {
      calls.push(s.step);
      if (s.step === failing) throw new Error('refused');
    }, (e) => (e as Error).message);
    expect(calls).toEqual(sent);
    expect(run.done).toEqual(done);
    expect(run.failed).toEqual({ step: failing, error: 'refused' });
    // the retry sends only what is left
    const retried: string[] = [];
    const again = await runEdit(all, run.done, async (s) => void retried.push(s.step), String);
    expect(retried).toEqual(all.map((s) => s.step).filter((s) => !done.includes(s as never)));
    expect(again.failed).toBeNull();
  });
});
