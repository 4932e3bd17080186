// The search field: its filters, their resolution against the guild, and
// dates turned into message id bounds.
import { displayLabel } from '../../ui/Name';
import type { Channel, Member } from '../guilds/types';

export const SEARCH_LIMIT = 25;
export const MAX_SEARCH_CHARS = 100;
export const MAX_SEARCH_WORDS = 8;

// Marks U+0300 to U+036F go, and the ligatures are written out.
export function normalise(s: string): string {
  return s
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/œ/g, 'oe')
    .replace(/Œ/g, 'OE')
    .replace(/æ/g, 'ae')
    .replace(/Æ/g, 'AE')
    .replace(/ß/g, 'ss')
    .toLowerCase();
}

const HAS_GROUPS: readonly (readonly string[])[] = [
  ['image', 'images'],
  ['file', 'files', 'fichier', 'fichiers'],
  ['link', 'links', 'lien', 'liens'],
  ['attachment', 'piece'],
];

export type Token = { kind: 'filter'; key: string; value: string; text: string } | { kind: 'phrase'; value: string } | { kind: 'word'; value: string };

// Keys of letters with a colon, quoted phrases (maybe unterminated) and words.
export function tokenize(input: string): Token[] {
  const out: Token[] = [];
  const re = /([A-Za-z]+):(?:"([^"]*)"?|(\S*))|"([^"]*)"?|(\S+)/g;
  let m: RegExpExecArray | null;
  while ((m = re.exec(input))) {
    if (m[1] !== undefined) out.push({ kind: 'filter', key: m[1].toLowerCase(), value: m[2] ?? m[3] ?? '', text: m[0] });
    else if (m[4] !== undefined) {
      if (m[4].trim() !== '') out.push({ kind: 'phrase', value: m[4] });
    } else out.push({ kind: 'word', value: m[5]! });
  }
  return out;
}

export interface LocalDate {
  y: number;
  m: number;
  d: number;
}

// Year-month-day with dashes, or day.month.year / day/month/year; a four-digit year.
export function parseDate(text: string): LocalDate | null {
  let parts = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(text);
  let y: number, m: number, d: number;
  if (parts) [y, m, d] = [Number(parts[1]), Number(parts[2]), Number(parts[3])];
  else {
    parts = /^(\d{1,2})([./])(\d{1,2})\2(\d{4})$/.exec(text);
    if (!parts) return null;
    [d, m, y] = [Number(parts[1]), Number(parts[3]), Number(parts[4])];
  }
  const probe = new Date(y, m - 1, d);
  if (probe.getFullYear() !== y || probe.getMonth() !== m - 1 || probe.getDate() !== d) return null;
  return { y, m, d };
}

const CROCKFORD = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';

export function timePrefix(ms: number): string {
  let out = '';
  let v = Math.max(0, Math.floor(ms));
  for (let i = 0; i < 10; i++) {
    out = CROCKFORD[v % 32]! + out;
    v = Math.floor(v / 32);
  }
  return out;
}

// before: the start of that local day; after: its last millisecond.
export const beforeBound = (d: LocalDate) => timePrefix(new Date(d.y, d.m - 1, d.d).getTime()) + '0'.repeat(16);
export const afterBound = (d: LocalDate) => timePrefix(new Date(d.y, d.m - 1, d.d + 1).getTime() - 1) + 'Z'.repeat(16);

export interface SearchError {
  key: string;
  vars?: Record<string, unknown>;
}

export interface Parsed {
  q: string;
  words: string[];
  from: string | null;
  in: string | null;
  has: string | null;
  before: string | null;
  after: string | null;
}

export type ParseResult = { ok: true; parsed: Parsed } | { ok: false; error: SearchError };

const bad = (filter: string): ParseResult => ({ ok: false, error: { key: 'chat.search.bad_filter', vars: { filter } } });
const codePoints = (s: string) => Array.from(s).length;

export function parseSearch(input: string): ParseResult {
  const parsed: Parsed = { q: '', words: [], from: null, in: null, has: null, before: null, after: null };
  const terms: string[] = [];
  for (const tok of tokenize(input)) {
    if (tok.kind === 'word') terms.push(tok.value);
    else if (tok.kind === 'phrase') terms.push(`"${tok.value}"`);
    else if (tok.key === 'from') parsed.from = tok.value.replace(/^@/, '');
    else if (tok.key === 'in') parsed.in = tok.value.replace(/^#/, '');
    else if (tok.key === 'has') {
      const v = normalise(tok.value);
      const group = HAS_GROUPS.find((g) => g.includes(v));
      if (!group) return bad(tok.text);
      parsed.has ??= group[0]!;
    } else if (tok.key === 'before' || tok.key === 'after') {
      const d = parseDate(tok.value);
      if (!d) return bad(tok.text);
      if (tok.key === 'before') parsed.before = beforeBound(d);
      else parsed.after = afterBound(d);
    } else terms.push(tok.text);
  }
  parsed.q = terms.join(' ');
  parsed.words = terms.flatMap((t) => t.replace(/"/g, ' ').split(/\s+/)).filter((w) => w !== '');
  if (!/[\p{L}\p{N}]/u.test(parsed.q)) return { ok: false, error: { key: 'chat.search.need_words' } };
  if (codePoints(parsed.q) > MAX_SEARCH_CHARS) return { ok: false, error: { key: 'chat.search.too_long' } };
  if (parsed.words.length > MAX_SEARCH_WORDS) return { ok: false, error: { key: 'chat.search.too_many_words' } };
  return { ok: true, parsed };
}

const localPart = (h: string) => (h.includes('@') ? h.slice(0, h.indexOf('@')) : h);

// An exact name of one member, else a prefix of one member's names.
export function resolveFrom(value: string, members: readonly Member[]): { ok: true; userId: string } | { ok: false; error: SearchError } {
  const v = normalise(value.replace(/^@/, ''));
  const names = (m: Member) => [displayLabel(m), m.handle, localPart(m.handle)].map(normalise);
  const exact = members.filter((m) => names(m).includes(v));
  if (exact.length === 1) return { ok: true, userId: exact[0]!.user_id };
  if (exact.length === 0) {
    const prefix = members.filter((m) => names(m).some((n) => n.startsWith(v)));
    if (prefix.length === 1) return { ok: true, userId: prefix[0]!.user_id };
  }
  return { ok: false, error: { key: 'chat.search.unknown_member', vars: { name: value } } };
}

export function resolveIn(value: string, channels: readonly Channel[], bound: Channel | null): { ok: true; channelId: string } | { ok: false; error: SearchError } {
  const v = normalise(value);
  if (bound && normalise(bound.name) === v) return { ok: true, channelId: bound.id };
  const found = channels.filter((c) => c.kind === 'text' && normalise(c.name) === v);
  if (found.length === 1) return { ok: true, channelId: found[0]!.id };
  return { ok: false, error: { key: 'chat.search.unknown_channel', vars: { name: value } } };
}

// The field's start for a bound channel.
export function inFilter(name: string): string {
  return /\s/.test(name) ? `in:"${name.replace(/"/g, '')}" ` : `in:#${name} `;
}

export const hasInFilter = (input: string) => tokenize(input).some((t) => t.kind === 'filter' && t.key === 'in');

// The input with its in: filter replaced (or added) for `name`.
export function replaceInFilter(input: string, name: string): string {
  const rest = tokenize(input)
    .filter((t) => !(t.kind === 'filter' && t.key === 'in'))
    .map((t) => (t.kind === 'filter' ? t.text : t.kind === 'phrase' ? `"${t.value}"` : t.value))
    .join(' ');
  return `${inFilter(name)}${rest}`;
}

// Words of a result that begin with a searched word, both normalised, letters and digits only.
export function highlightRanges(text: string, words: readonly string[]): [number, number][] {
  const wanted = words.map((w) => normalise(w).replace(/[^\p{L}\p{N}]/gu, '')).filter((w) => w !== '');
  if (wanted.length === 0) return [];
  const out: [number, number][] = [];
  for (const m of text.matchAll(/[\p{L}\p{N}]+/gu)) {
    const w = normalise(m[0]);
    if (wanted.some((x) => w.startsWith(x))) out.push([m.index, m.index + m[0].length]);
  }
  return out;
}
