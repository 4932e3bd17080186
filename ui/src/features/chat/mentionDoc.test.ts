// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { Member } from '../guilds/types';
import { codeRanges, editDoc, fromWire, insertMention, type MentionDoc } from './mentionDoc';
import { docToWire, memberQuery, pickMember, protectTyped, scoreMembers, typedMentions, MAX_TYPED } from './members';

const id = (n: number) => `01HQ${String(n).padStart(22, '0')}`;
const member = (n: number, handle: string, display_name = ''): Member => ({ user_id: id(n), guild_id: 'G', handle, display_name, description_md: '', avatar_sha256: null, roles: [], joined_at: 0 });

const ANNA = member(1, 'anna@h.test', 'Anna Berg');
const ANN = member(2, 'ann@h.test', 'Ann');
const BOB = member(3, 'bob@h.test', 'Bob');
const ZOE = member(4, 'zoe@h.test', 'Zoé Martin');
const members = [ANNA, ANN, BOB, ZOE];
const cut = (text: string, ranges: readonly (readonly [number, number])[]) => ranges.map(([a, b]) => text.slice(a, b));

describe('code ranges', () => {
  it.each([
    { name: 'inline code', text: 'a `x @b` c', want: ['`x @b`'] },
    { name: 'double backticks hold a single one', text: '``a ` b`` c', want: ['``a ` b``'] },
    { name: 'an unclosed run is no code', text: 'a `b c', want: [] },
    { name: 'inline code stops at a blank line', text: '`a\n\nb`', want: [] },
    { name: 'a fenced block to its close', text: 'x\n```js\n@a\n```\ny', want: ['```js\n@a\n```'] },
    { name: 'a fence runs to the end when unclosed', text: '~~~\n@a\nb', want: ['~~~\n@a\nb'] },
    { name: 'a backtick fence with a backtick in its info opens nothing', text: '``` a`b\n@c', want: [] },
    { name: 'a closing fence must be as long', text: '````\n```\n@a\n````', want: ['````\n```\n@a\n````'] },
    { name: 'an indented block after a blank line', text: 'a\n\n    @code\n    more\nb', want: ['    @code\n    more'] },
    { name: 'a tab counts to four columns', text: '\t@code', want: ['\t@code'] },
    { name: 'an indented line right after a paragraph is not code', text: 'a\n    @b', want: [] },
    { name: 'an indented line inside a list is not code', text: '- item\n\n    @b', want: [] },
    { name: 'a list closes at a blank line and a line indented less than 2', text: '1. item\n\nend\n\n    @b', want: ['    @b'] },
  ])('$name', ({ text, want }) => {
    expect(cut(text, codeRanges(text))).toEqual(want);
  });
});

describe('spans while editing', () => {
  const doc = (): MentionDoc => fromWire(`hi <@${ANNA.user_id}> and <@${BOB.user_id}>`, members, 'Unknown');
  const change = (d: MentionDoc, at: number, remove: number, insert: string) => editDoc(d, d.text.slice(0, at) + insert + d.text.slice(at + remove), at + insert.length);

  it('start as labels from the wire text, an unknown member named as such', () => {
    expect(doc()).toEqual({ text: 'hi @Anna Berg and @Bob', spans: [{ start: 3, label: '@Anna Berg', userId: ANNA.user_id }, { start: 18, label: '@Bob', userId: BOB.user_id }] });
    expect(fromWire(`<@${id(99)}>`, members, 'Unknown member').text).toBe('@Unknown member');
    // a token in code stays as it is
    expect(fromWire(`\`<@${ANNA.user_id}>\``, members, 'x')).toEqual({ text: `\`<@${ANNA.user_id}>\``, spans: [] });
  });

  it.each([
    { name: 'typing before both moves them', at: 0, remove: 0, insert: 'oh ', want: [6, 21] },
    { name: 'deleting a character inside a label drops that span only', at: 5, remove: 1, insert: '', want: [17] },
    { name: 'a letter glued to the end of a label drops it', at: 13, remove: 0, insert: 's', want: [19] },
    { name: 'a space after a label keeps it', at: 13, remove: 0, insert: ' ', want: [3, 19] },
    { name: '"." followed by a letter after a label drops it', at: 13, remove: 0, insert: '.x', want: [20] },
    { name: 'a letter glued before a label drops it', at: 18, remove: 0, insert: 'x', want: [3] },
    { name: 'a "<" glued before a label drops it', at: 18, remove: 0, insert: '<', want: [3] },
    { name: 'replacing the text between them keeps both', at: 13, remove: 5, insert: ' or ', want: [3, 17] },
  ])('$name', ({ at, remove, insert, want }) => {
    expect(change(doc(), at, remove, insert).spans.map((s) => s.start)).toEqual(want);
  });

  it('send the remaining text as plain text once a label was broken', () => {
    const broken = change(doc(), 5, 1, '');
    expect(docToWire(broken, [])).toBe(`hi @Ana Berg and <@${BOB.user_id}>`);
  });

  it('insert a mention with the spaces it needs', () => {
    const d: MentionDoc = { text: 'hello', spans: [] };
    const r = insertMention(d, 5, 5, '@Bob', BOB.user_id);
    expect(r.doc.text).toBe('hello @Bob ');
    expect(r.caret).toBe(11);
    expect(docToWire(r.doc, [])).toBe(`hello <@${BOB.user_id}> `);
    expect(insertMention({ text: '(', spans: [] }, 1, 1, '@Bob', BOB.user_id).doc.text).toBe('(@Bob ');
  });
});

describe('member completion', () => {
  it.each([
    { text: '@an', caret: 3, want: 'an' },
    { text: 'hi (@an', caret: 7, want: 'an' },
    { text: '«@an', caret: 4, want: 'an' },
    { text: 'mail@an', caret: 7, want: null },
    { text: '@ an', caret: 4, want: null },
    { text: '@a  b', caret: 5, want: null },
    { text: '@a<b', caret: 4, want: null },
    { text: `@${'x'.repeat(33)}`, caret: 34, want: null },
    { text: '@', caret: 1, want: '' },
  ])('"$text" offers $want', ({ text, caret, want }) => {
    expect(memberQuery(text, caret, [])?.query ?? null).toBe(want);
  });

  it('is not offered over an existing span', () => {
    expect(memberQuery('@Bob', 4, [{ start: 0, label: '@Bob', userId: BOB.user_id }])).toBeNull();
  });

  it.each([
    // the handle's part equal to the query comes first, then label prefixes, word prefixes, containing
    { q: 'ann', want: ['Ann', 'Anna Berg'] },
    { q: 'anna', want: ['Anna Berg'] },
    { q: 'mar', want: ['Zoé Martin'] },
    { q: 'zoe', want: ['Zoé Martin'] },
    { q: 'o', want: ['Bob', 'Zoé Martin'] },
    { q: 'ber', want: ['Anna Berg'] },
    { q: '', want: ['Ann', 'Anna Berg', 'Bob', 'Zoé Martin'] },
    // a query ending in whitespace keeps only labels that start with it
    { q: 'anna ', want: ['Anna Berg'] },
    { q: 'berg ', want: [] },
  ])('scores "$q"', ({ q, want }) => {
    expect(scoreMembers(members, q, 'en').map((m) => m.display_name)).toEqual(want);
  });

  it('picking leaves the label and a space, and sends the token', () => {
    const d: MentionDoc = { text: 'hey @ann', spans: [] };
    const r = pickMember(d, 4, 8, ANN);
    expect(r.doc.text).toBe('hey @Ann ');
    expect(docToWire(r.doc, members)).toBe(`hey <@${ANN.user_id}> `);
  });
});

describe('typed mentions', () => {
  const wire = (text: string, list: readonly Member[] = members) => docToWire({ text, spans: [] }, list, 'en');

  it.each([
    { name: 'a handle', text: 'ask @bob please', want: `ask <@${BOB.user_id}> please` },
    { name: 'a full handle', text: '@bob@h.test!', want: `<@${BOB.user_id}>!` },
    { name: 'the longest display name wins', text: 'hi @Anna Berg', want: `hi <@${ANNA.user_id}>` },
    { name: 'accents and case do not matter', text: '@zoé martin', want: `<@${ZOE.user_id}>` },
    { name: 'a name must end at a boundary', text: '@bobby', want: '@bobby' },
    { name: 'not inside code', text: '`@bob`', want: '`@bob`' },
    { name: 'not after a name character', text: 'x@bob', want: 'x@bob' },
    { name: 'not after a dot', text: '.@bob', want: '.@bob' },
    { name: 'everyone is never a name', text: '@everyone', want: '@everyone' },
  ])('$name', ({ text, want }) => {
    expect(wire(text)).toBe(want);
  });

  it('a display name two people share names nobody', () => {
    const twins = [member(10, 'x1@h.test', 'Sam'), member(11, 'x2@h.test', 'Sam')];
    expect(wire('@Sam', twins)).toBe('@Sam');
  });

  it('a handle is refused when another user bears it as display name', () => {
    const clash = [member(10, 'kim@h.test', 'Kim A'), member(11, 'other@h.test', 'kim')];
    expect(wire('@kim', clash)).toBe('@kim');
  });

  it(`adds at most ${MAX_TYPED} users`, () => {
    const many = Array.from({ length: 60 }, (_, i) => member(100 + i, `u${i}@h.test`, ''));
    const text = many.map((_, i) => `@u${i}`).join(' ');
    expect(typedMentions({ text, spans: [] }, many, 'en')).toHaveLength(MAX_TYPED);
  });

  it('stay as typed text in the inline editor', () => {
    const d = protectTyped(fromWire('@bob said hi', members, 'x'), members, 'en');
    expect(d.spans).toEqual([{ start: 0, label: '@bob', userId: null }]);
    expect(docToWire(d, members, 'en')).toBe('@bob said hi');
  });
});
