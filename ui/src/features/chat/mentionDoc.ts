// The mention document: the text the field shows, with each mention kept as
// a span over its label while the user edits around it.
import { displayLabel } from '../../ui/Name';
import type { Member } from '../guilds/types';

export interface Span {
  start: number;
  label: string;
  // null: the span only keeps literal text as it was
  userId: string | null;
}

export interface MentionDoc {
  text: string;
  spans: Span[];
}

export const TOKEN = /<@([0-7][0-9A-HJKMNP-TV-Z]{25})>/g;

export type Range = readonly [start: number, end: number];

const NAME_CHAR = /[\p{L}\p{N}_]/u;
export const isNameChar = (c: string | undefined) => c !== undefined && NAME_CHAR.test(c);

interface Line {
  start: number;
  end: number;
  text: string;
}

function linesOf(text: string): Line[] {
  const out: Line[] = [];
  let at = 0;
  for (const part of text.split('\n')) {
    out.push({ start: at, end: at + part.length, text: part });
    at += part.length + 1;
  }
  return out;
}

// Columns of leading whitespace, tabs reaching the next multiple of 4.
function indentOf(line: string): number {
  let col = 0;
  for (const c of line) {
    if (c === ' ') col++;
    else if (c === '\t') col += 4 - (col % 4);
    else break;
  }
  return col;
}

const blank = (l: string) => /^[ \t]*$/.test(l);
const FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const LIST_ITEM = /^[ \t]*(?:[-*+]|[1-9][0-9]*[.)])(?:[ \t]|$)/;

// Where mentions and shortcodes are not recognised: fenced blocks, indented
// blocks and inline code.
export function codeRanges(text: string): Range[] {
  const lines = linesOf(text);
  const blocks: Range[] = [];
  let listOpen = false;
  let prevBlank = true;
  let inIndented = false;
  for (let i = 0; i < lines.length; i++) {
    const l = lines[i]!;
    const fence = FENCE.exec(l.text);
    if (fence && !(fence[1]![0] === '`' && fence[2]!.includes('`'))) {
      const ch = fence[1]![0]!;
      const len = fence[1]!.length;
      let j = i + 1;
      const close = new RegExp(`^ {0,3}\\${ch}{${len},}[ \\t]*$`);
      while (j < lines.length && !close.test(lines[j]!.text)) j++;
      const last = lines[Math.min(j, lines.length - 1)]!;
      blocks.push([l.start, last.end]);
      i = j;
      prevBlank = false;
      inIndented = false;
      continue;
    }
    if (blank(l.text)) {
      // a list closes at a blank line followed by a line indented less than 2
      const next = lines[i + 1];
      if (listOpen && next && !blank(next.text) && indentOf(next.text) < 2) listOpen = false;
      prevBlank = true;
      continue;
    }
    const indent = indentOf(l.text);
    if (indent < 4 && LIST_ITEM.test(l.text)) listOpen = true;
    if (indent >= 4 && !listOpen && (prevBlank || inIndented)) {
      const lastBlock = blocks.at(-1);
      if (inIndented && lastBlock) blocks[blocks.length - 1] = [lastBlock[0], l.end];
      else blocks.push([l.start, l.end]);
      inIndented = true;
    } else inIndented = false;
    prevBlank = false;
  }
  // inline code: a run of n backticks closed by the next run of exactly n, before a blank line
  const inline: Range[] = [];
  const runs = /`+/g;
  const inBlock = (at: number) => blocks.some(([a, b]) => at >= a && at < b);
  let m: RegExpExecArray | null;
  while ((m = runs.exec(text))) {
    if (inBlock(m.index)) continue;
    const n = m[0].length;
    const from = m.index + n;
    const para = /\n[ \t]*\n/g;
    para.lastIndex = from;
    const stop = para.exec(text)?.index ?? text.length;
    const closer = new RegExp(`(?<!\`)\`{${n}}(?!\`)`, 'g');
    closer.lastIndex = from;
    const c = closer.exec(text);
    if (c && c.index < stop && !inBlock(c.index)) {
      inline.push([m.index, c.index + n]);
      runs.lastIndex = c.index + n;
    }
  }
  return [...blocks, ...inline].sort((a, b) => a[0] - b[0]);
}

export const inRanges = (ranges: readonly Range[], at: number) => ranges.some(([a, b]) => at >= a && at < b);

export const memberLabel = (m: Member | undefined, unknown: string) => `@${m ? displayLabel(m) : unknown}`;

// Wire text to a document: tokens outside code become spans.
export function fromWire(wire: string, members: readonly Member[], unknown: string): MentionDoc {
  const code = codeRanges(wire);
  const spans: Span[] = [];
  let text = '';
  let last = 0;
  for (const m of wire.matchAll(TOKEN)) {
    if (inRanges(code, m.index)) continue;
    text += wire.slice(last, m.index);
    const member = members.find((x) => x.user_id === m[1]);
    const label = memberLabel(member, unknown);
    spans.push({ start: text.length, label, userId: m[1]! });
    text += label;
    last = m.index + m[0].length;
  }
  text += wire.slice(last);
  return { text, spans };
}

// Only spans whose label is still at their start and that overlap no earlier one.
export function validSpans(doc: MentionDoc): Span[] {
  const out: Span[] = [];
  let end = -1;
  for (const s of [...doc.spans].sort((a, b) => a.start - b.start)) {
    if (s.start < end || doc.text.slice(s.start, s.start + s.label.length) !== s.label) continue;
    out.push(s);
    end = s.start + s.label.length;
  }
  return out;
}

function commonPrefix(a: string, b: string): number {
  const n = Math.min(a.length, b.length);
  let i = 0;
  while (i < n && a.charCodeAt(i) === b.charCodeAt(i)) i++;
  return i;
}

function commonSuffix(a: string, b: string): number {
  const n = Math.min(a.length, b.length);
  let i = 0;
  while (i < n && a.charCodeAt(a.length - 1 - i) === b.charCodeAt(b.length - 1 - i)) i++;
  return i;
}

const BEFORE_BLOCKS = new Set(['<', '@', '.', '/', '\\', '+', '-']);

// A span ending here would run into a name: a name character, or "." or "-" before one.
function touchesName(text: string, at: number): boolean {
  const c = text[at];
  if (isNameChar(c)) return true;
  return (c === '.' || c === '-') && isNameChar(text[at + 1]);
}

// The spans after the text changed from `old.text` to `text`, the caret at `caret`.
export function editDoc(old: MentionDoc, text: string, caret: number): MentionDoc {
  if (text === old.text) return old;
  const delta = text.length - old.text.length;
  const start = Math.min(commonPrefix(old.text, text), Math.max(0, caret - Math.max(0, delta)));
  const suffix = Math.min(commonSuffix(old.text, text), old.text.length - start, text.length - start);
  const oldEnd = old.text.length - suffix;
  const spans: Span[] = [];
  for (const s of old.spans) {
    const end = s.start + s.label.length;
    if (end <= start) {
      if (!touchesName(text, end)) spans.push(s);
    } else if (s.start >= oldEnd) {
      const moved = s.start + delta;
      const before = text[moved - 1];
      if (!(isNameChar(before) || (before !== undefined && BEFORE_BLOCKS.has(before)))) spans.push({ ...s, start: moved });
    }
  }
  return { text, spans: validSpans({ text, spans }) };
}

// Inserting a mention (member card, member menu) over the selection.
export function insertMention(doc: MentionDoc, selStart: number, selEnd: number, label: string, userId: string | null): { doc: MentionDoc; caret: number } {
  const before = doc.text[selStart - 1];
  const lead = selStart > 0 && before !== undefined && !/[\s([{"'«“‘]/u.test(before) ? ' ' : '';
  const insert = `${lead}${label} `;
  const text = doc.text.slice(0, selStart) + insert + doc.text.slice(selEnd);
  const edited = editDoc(doc, text, selStart + insert.length);
  const span: Span = { start: selStart + lead.length, label, userId };
  return { doc: { text, spans: validSpans({ text, spans: [...edited.spans, span] }) }, caret: selStart + insert.length };
}
