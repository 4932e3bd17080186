// Members in the composer: autocompletion after an at sign, and typed
// "@name" mentions turned into tokens when the text is sent.
import { displayLabel } from '../../ui/Name';
import type { Member } from '../guilds/types';
import { codeRanges, inRanges, isNameChar, validSpans, type MentionDoc, type Span } from './mentionDoc';

// Decomposed without marks, lower case.
export const fold = (s: string, lang?: string) => s.normalize('NFD').replace(/\p{M}/gu, '').toLocaleLowerCase(lang);
const foldName = (s: string, lang?: string) => fold(s, lang).replace(/\s+/gu, ' ').trim();

const localPart = (handle: string) => {
  const at = handle.indexOf('@');
  return at >= 0 ? handle.slice(0, at) : handle;
};

export const MAX_QUERY = 32;
export const MAX_OFFERED = 10;
const OPENER = /[\s([{"'«“‘]/u;

// The at sign and query the caret stands after, when it may complete a member.
export function memberQuery(text: string, caret: number, spans: readonly Span[]): { start: number; query: string } | null {
  const at = text.lastIndexOf('@', caret - 1);
  if (at < 0 || caret - at - 1 > MAX_QUERY) return null;
  if (at > 0 && !OPENER.test(text[at - 1]!)) return null;
  const query = text.slice(at + 1, caret);
  if (/[\n<>@]/.test(query) || /^\s/u.test(query) || /\s\s/u.test(query)) return null;
  if (spans.some((s) => s.start === at)) return null;
  return { start: at, query };
}

export interface Scored {
  member: Member;
  label: string;
  score: number;
}

export function scoreMembers(members: readonly Member[], query: string, lang?: string): Member[] {
  const q = fold(query, lang);
  const trailing = /\s$/u.test(query);
  const out: Scored[] = [];
  for (const m of members) {
    const label = displayLabel(m);
    const l = fold(label, lang);
    let score: number;
    if (q !== '' && q === fold(localPart(m.handle), lang)) score = -1;
    else if (q === '' || l.startsWith(q)) score = 0;
    else if (l.split(/[\s._-]+/u).some((w) => w.startsWith(q))) score = 1;
    else if (l.includes(q)) score = 2;
    else continue;
    if (trailing && !l.startsWith(q)) continue;
    out.push({ member: m, label, score });
  }
  out.sort((a, b) => a.score - b.score || a.label.localeCompare(b.label, lang) || (a.member.user_id < b.member.user_id ? -1 : a.member.user_id > b.member.user_id ? 1 : 0));
  return out.slice(0, MAX_OFFERED).map((s) => s.member);
}

// Picking replaces the at sign and query (and one following space) with the label.
export function pickMember(doc: MentionDoc, start: number, caret: number, m: Member): { doc: MentionDoc; caret: number } {
  const label = `@${displayLabel(m)}`;
  let end = caret;
  if (doc.text[end] === ' ') end++;
  const text = `${doc.text.slice(0, start)}${label} ${doc.text.slice(end)}`;
  const delta = text.length - doc.text.length;
  const spans = doc.spans.filter((s) => s.start + s.label.length <= start || s.start >= end).map((s) => (s.start >= end ? { ...s, start: s.start + delta } : s));
  return { doc: { text, spans: validSpans({ text, spans: [...spans, { start, label, userId: m.user_id }] }) }, caret: start + label.length + 1 };
}

export const MAX_TYPED = 50;
const NEVER = new Set(['everyone', 'here']);
const BLOCKS = new Set(['<', '@', '.', '/', '\\', '+', '-']);
// a display name longer than this is not looked for
const MAX_NAME = 64;

interface NameUsers {
  handle: Set<string>;
  display: Set<string>;
}

function nameTable(members: readonly Member[], lang?: string): Map<string, NameUsers> {
  const table = new Map<string, NameUsers>();
  const add = (name: string, id: string, kind: keyof NameUsers) => {
    const n = foldName(name, lang);
    if (n === '' || NEVER.has(n)) return;
    let e = table.get(n);
    if (!e) table.set(n, (e = { handle: new Set(), display: new Set() }));
    e[kind].add(id);
  };
  for (const m of members) {
    add(m.handle, m.user_id, 'handle');
    add(localPart(m.handle), m.user_id, 'handle');
    if (m.display_name) add(m.display_name, m.user_id, 'display');
  }
  return table;
}

function accepted(e: NameUsers): string | null {
  if (e.handle.size === 1) {
    const [id] = e.handle;
    return [...e.display].every((d) => d === id) ? id! : null;
  }
  if (e.handle.size === 0 && e.display.size === 1) return [...e.display][0]!;
  return null;
}

export interface Typed {
  start: number;
  end: number;
  userId: string;
}

// "@name" written by hand, outside code and spans, that names one member.
export function typedMentions(doc: MentionDoc, members: readonly Member[], lang?: string): Typed[] {
  const { text } = doc;
  if (!text.includes('@')) return [];
  const table = nameTable(members, lang);
  const code = codeRanges(text);
  const spans = validSpans(doc);
  const inSpan = (i: number) => spans.some((s) => i >= s.start && i < s.start + s.label.length);
  const already = new Set(spans.filter((s) => s.userId).map((s) => s.userId!));
  const added = new Set<string>();
  const out: Typed[] = [];
  for (let i = text.indexOf('@'); i >= 0; i = text.indexOf('@', i + 1)) {
    const before = text[i - 1];
    if (inRanges(code, i) || inSpan(i) || (before !== undefined && (isNameChar(before) || BLOCKS.has(before)))) continue;
    let best: { end: number; users: NameUsers } | null = null;
    for (let j = Math.min(text.length, i + 1 + MAX_NAME); j > i + 1; j--) {
      if (isNameChar(text[j])) continue;
      const users = table.get(foldName(text.slice(i + 1, j), lang));
      if (users && !inSpan(j - 1)) {
        best = { end: j, users };
        break;
      }
    }
    if (!best) continue;
    const id = accepted(best.users);
    if (!id) continue;
    if (!already.has(id) && !added.has(id)) {
      if (added.size >= MAX_TYPED) continue;
      added.add(id);
    }
    out.push({ start: i, end: best.end, userId: id });
    i = best.end - 1;
  }
  return out;
}

// Spans to tokens (or their label), typed mentions to tokens.
export function docToWire(doc: MentionDoc, members: readonly Member[], lang?: string): string {
  const code = codeRanges(doc.text);
  const parts: { start: number; end: number; out: string }[] = [];
  for (const s of validSpans(doc)) {
    if (inRanges(code, s.start)) continue;
    parts.push({ start: s.start, end: s.start + s.label.length, out: s.userId ? `<@${s.userId}>` : s.label });
  }
  for (const m of typedMentions(doc, members, lang)) parts.push({ start: m.start, end: m.end, out: `<@${m.userId}>` });
  parts.sort((a, b) => a.start - b.start);
  let out = '';
  let last = 0;
  for (const p of parts) {
    out += doc.text.slice(last, p.start) + p.out;
    last = p.end;
  }
  return out + doc.text.slice(last);
}

// For the inline editor: typed names that would resolve stay as plain text.
export function protectTyped(doc: MentionDoc, members: readonly Member[], lang?: string): MentionDoc {
  const typed = typedMentions(doc, members, lang);
  if (typed.length === 0) return doc;
  const spans = [...doc.spans, ...typed.map((m) => ({ start: m.start, label: doc.text.slice(m.start, m.end), userId: null }))];
  return { text: doc.text, spans: validSpans({ text: doc.text, spans }) };
}
