import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { accountDoc, chooseAccountDocument, flushAccountDoc, LAZY_WRITE_MS, MAX_DRAFT_CHARS, MAX_ENTRIES, parseDoc, removeAccountDocument, setEntry, setLastView } from './accountStore';

const ID = (n: number) => `01H${String(n).padStart(23, '0')}`;
const H = 'https://h.test';
const KEY = `vellum.acct.v1.${H}|ACC`;

describe('per-account document on load', () => {
  it('keeps the first 2,000 entries of a map', () => {
    const lastRead: Record<string, string> = {};
    for (let i = 0; i < MAX_ENTRIES + 5; i++) lastRead[`${H}|${ID(i)}`] = ID(i);
    const doc = parseDoc(JSON.stringify({ lastRead }));
    expect(Object.keys(doc.lastRead)).toHaveLength(MAX_ENTRIES);
    expect(doc.lastRead[`${H}|${ID(0)}`]).toBe(ID(0));
    expect(doc.lastRead[`${H}|${ID(MAX_ENTRIES)}`]).toBeUndefined();
  });

  const draft = (over: Record<string, unknown> = {}) => ({ text: 'hi', at: 1, replyTo: null, replyMention: false, ...over });
  it.each([
    { name: 'a valid draft', field: 'drafts', key: `${H}|${ID(1)}`, value: draft(), kept: true },
    { name: 'a draft at the length limit', field: 'drafts', key: `${H}|${ID(1)}`, value: draft({ text: 'x'.repeat(MAX_DRAFT_CHARS) }), kept: true },
    { name: 'a draft over the length limit', field: 'drafts', key: `${H}|${ID(1)}`, value: draft({ text: 'x'.repeat(MAX_DRAFT_CHARS + 1) }), kept: false },
    { name: 'a draft replying to a bad id', field: 'drafts', key: `${H}|${ID(1)}`, value: draft({ replyTo: 'abc' }), kept: false },
    { name: 'a draft without replyMention', field: 'drafts', key: `${H}|${ID(1)}`, value: { text: '', at: 1, replyTo: null }, kept: false },
    { name: 'a key longer than 300 characters', field: 'lastRead', key: `${'h'.repeat(280)}|${ID(1)}`, value: ID(2), kept: false },
    { name: 'a key without an id', field: 'lastRead', key: `${H}|general`, value: ID(2), kept: false },
    { name: 'a lower-case id value', field: 'lastRead', key: `${H}|${ID(1)}`, value: ID(2).toLowerCase(), kept: false },
    { name: 'a volume of 200', field: 'userVolume', key: `${H}|${ID(1)}`, value: 200, kept: true },
    { name: 'a volume of 201', field: 'userVolume', key: `${H}|${ID(1)}`, value: 201, kept: false },
    { name: 'a volume given as text', field: 'streamVolume', key: `${H}|${ID(1)}`, value: '50', kept: false },
    { name: 'a collapsed category set to false', field: 'collapsedCategories', key: `${H}|${ID(1)}`, value: false, kept: false },
    { name: 'a muted flag', field: 'userMuted', key: `${H}|${ID(1)}`, value: false, kept: true },
  ])('$name: kept $kept', ({ field, key, value, kept }) => {
    const doc = parseDoc(JSON.stringify({ [field]: { [key]: value } })) as unknown as Record<string, Record<string, unknown>>;
    expect(key in doc[field]!).toBe(kept);
  });

  it.each([
    ['not JSON', '{'],
    ['an array', '[]'],
    ['a number', '7'],
  ])('reads %s as empty', (_n, text) => {
    const doc = parseDoc(text);
    expect(doc.lastView).toBeNull();
    expect(doc.drafts).toEqual({});
  });

  it.each([
    [{ host: H, guildId: ID(1), channelId: ID(2) }, true],
    [{ host: H, guildId: ID(1), channelId: null }, true],
    [{ host: H, guildId: ID(1) }, false],
    [{ host: '', guildId: ID(1), channelId: null }, false],
    [{ host: H, guildId: 'x', channelId: null }, false],
  ])('lastView %j valid: %s', (lastView, ok) => {
    expect(parseDoc(JSON.stringify({ lastView })).lastView !== null).toBe(ok);
  });
});

describe('per-account document writes', () => {
  let setItem: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    vi.useFakeTimers();
    localStorage.clear();
    chooseAccountDocument(H, 'ACC');
    setItem = vi.spyOn(Storage.prototype, 'setItem');
  });
  afterEach(() => {
    chooseAccountDocument(null, null);
    vi.useRealTimers();
  });
  const writes = () => setItem.mock.calls.filter((c: unknown[]) => c[0] === KEY).length;
  const draft = (text: string) => ({ text, at: 1, replyTo: null, replyMention: false });

  it('writes a lazy change 400 ms after the first pending one, once', () => {
    setEntry('drafts', `${H}|${ID(1)}`, draft('a'), { lazy: true });
    vi.advanceTimersByTime(300);
    setEntry('drafts', `${H}|${ID(1)}`, draft('ab'), { lazy: true });
    vi.advanceTimersByTime(LAZY_WRITE_MS - 300 - 1);
    expect(writes()).toBe(0);
    vi.advanceTimersByTime(1);
    expect(writes()).toBe(1);
    expect(JSON.parse(localStorage.getItem(KEY)!).drafts[`${H}|${ID(1)}`].text).toBe('ab');
    vi.advanceTimersByTime(2000);
    expect(writes()).toBe(1);
  });

  it('writes any other change at once and cancels the lazy timer', () => {
    setEntry('drafts', `${H}|${ID(1)}`, draft('a'), { lazy: true });
    setEntry('lastRead', `${H}|${ID(1)}`, ID(5));
    expect(writes()).toBe(1);
    vi.advanceTimersByTime(1000);
    expect(writes()).toBe(1);
    expect(JSON.parse(localStorage.getItem(KEY)!).drafts[`${H}|${ID(1)}`].text).toBe('a');
  });

  it('writes nothing for a change that changes nothing', () => {
    setEntry('lastRead', `${H}|${ID(1)}`, ID(5));
    setEntry('lastRead', `${H}|${ID(1)}`, ID(5));
    setLastView(null);
    expect(writes()).toBe(1);
  });

  it('flushes a pending write before switching accounts, and loads the other document', () => {
    localStorage.setItem(`vellum.acct.v1.${H}|OTHER`, JSON.stringify({ lastRead: { [`${H}|${ID(9)}`]: ID(9) } }));
    setEntry('drafts', `${H}|${ID(1)}`, draft('kept'), { lazy: true });
    chooseAccountDocument(H, 'OTHER');
    expect(JSON.parse(localStorage.getItem(KEY)!).drafts[`${H}|${ID(1)}`].text).toBe('kept');
    expect(accountDoc.get().lastRead).toEqual({ [`${H}|${ID(9)}`]: ID(9) });
    expect(accountDoc.get().drafts).toEqual({});
  });

  it('flushes on page unload', () => {
    setEntry('drafts', `${H}|${ID(1)}`, draft('a'), { lazy: true });
    window.dispatchEvent(new Event('pagehide'));
    expect(writes()).toBe(1);
    flushAccountDoc();
    expect(writes()).toBe(1);
  });

  it('removes the document after a forget, with nothing written later', () => {
    setEntry('lastRead', `${H}|${ID(1)}`, ID(5));
    setEntry('drafts', `${H}|${ID(1)}`, draft('a'), { lazy: true });
    removeAccountDocument();
    vi.advanceTimersByTime(1000);
    expect(localStorage.getItem(KEY)).toBeNull();
  });

  it('keeps changes in memory only while there is no session', () => {
    chooseAccountDocument(null, null);
    setEntry('lastRead', `${H}|${ID(1)}`, ID(5));
    expect(setItem).not.toHaveBeenCalled();
  });
});
