// Emoji data for the picker, the `:code` completion and shortcode
// replacement, built once per language from the Emojibase sets.
import type { Language } from '../../bridge/types';
import { codeRanges, inRanges } from './mentionDoc';

export interface CompactEmoji {
  hexcode: string;
  label: string;
  unicode?: string;
  group?: number;
  order?: number;
  tags?: string[];
}

export interface Emoji {
  unicode: string;
  hexcode: string;
  label: string;
  group: number;
  shortcode: string;
  shortcodes: string[];
  terms: string[];
}

export interface EmojiData {
  list: Emoji[];
  groups: { id: number; name: string }[];
  // every usable shortcode to its emoji
  byCode: ReadonlyMap<string, Emoji>;
}

export type ShortcodeTable = Readonly<Record<string, string | string[]>>;

// skin tones
const COMPONENT_GROUP = 2;
const MAX_VERSION = 12;
const CODE = /^[a-z0-9_+-]+$/;

const codesOf = (t: ShortcodeTable, hex: string): string[] => {
  const v = t[hex];
  return v === undefined ? [] : Array.isArray(v) ? v : [v];
};

// The compact sets carry no version; the version table gives it.
export function versionOf(versions: Readonly<Record<string, readonly string[]>>): Map<string, number> {
  const out = new Map<string, number>();
  for (const [v, hexes] of Object.entries(versions)) for (const h of hexes) out.set(h, Number(v));
  return out;
}

export function buildEmojiData(compact: readonly CompactEmoji[], github: ShortcodeTable, emojibase: ShortcodeTable, versions: Readonly<Record<string, readonly string[]>>, groupNames: readonly { order: number; message: string }[]): EmojiData {
  const version = versionOf(versions);
  const kept = compact
    .filter((e) => e.unicode && e.group !== undefined && e.group !== COMPONENT_GROUP && (version.get(e.hexcode) ?? Infinity) <= MAX_VERSION)
    .sort((a, b) => a.group! - b.group! || (a.order ?? 0) - (b.order ?? 0));
  const used = new Set<string>();
  const byCode = new Map<string, Emoji>();
  const list: Emoji[] = [];
  for (const e of kept) {
    const all = [...codesOf(github, e.hexcode), ...codesOf(emojibase, e.hexcode)];
    const usable = all.filter((c) => CODE.test(c));
    const shortcode = usable.find((c) => !used.has(c)) ?? e.hexcode.toLowerCase();
    used.add(shortcode);
    const emoji: Emoji = { unicode: e.unicode!, hexcode: e.hexcode, label: e.label, group: e.group!, shortcode, shortcodes: [...new Set(usable)], terms: [...new Set([...usable, ...(e.tags ?? []), e.label].map((x) => x.toLowerCase()))] };
    for (const c of emoji.shortcodes) if (!byCode.has(c)) byCode.set(c, emoji);
    list.push(emoji);
  }
  const present = new Set(list.map((e) => e.group));
  const groups = groupNames.filter((g) => present.has(g.order)).map((g) => ({ id: g.order, name: g.message }));
  return { list, groups, byCode };
}

const cache = new Map<Language, Promise<EmojiData>>();

// Loaded on first use; a failed load may be tried again.
export function loadEmoji(lang: Language): Promise<EmojiData> {
  let p = cache.get(lang);
  if (!p) {
    p = (async () => {
      const [compact, emojibase, messages, github, versions] =
        lang === 'fr'
          ? await Promise.all([import('emojibase-data/fr/compact.json'), import('emojibase-data/fr/shortcodes/emojibase.json'), import('emojibase-data/fr/messages.json'), import('emojibase-data/en/shortcodes/github.json'), import('emojibase-data/versions/emoji.json')])
          : await Promise.all([import('emojibase-data/en/compact.json'), import('emojibase-data/en/shortcodes/emojibase.json'), import('emojibase-data/en/messages.json'), import('emojibase-data/en/shortcodes/github.json'), import('emojibase-data/versions/emoji.json')]);
      return buildEmojiData(compact.default as CompactEmoji[], github.default as ShortcodeTable, emojibase.default as ShortcodeTable, versions.default as Record<string, string[]>, (messages.default as { groups: { order: number; message: string }[] }).groups);
    })();
    p.catch(() => cache.delete(lang));
    cache.set(lang, p);
  }
  return p;
}

let loaded: EmojiData | null = null;
// The data once loaded, for the synchronous conversions at send time.
export const loadedEmoji = () => loaded;
export function rememberEmoji(d: EmojiData): void {
  loaded = d;
}

const WORD = /[A-Za-z0-9_]/;
const OPENERS = /[\s([{"'«“‘]/u;

// Colon-delimited shortcodes outside code become their emoji; the opening colon
// stands at the start, after whitespace or an opener, or right after a replaced one.
export function replaceShortcodes(text: string, byCode: ReadonlyMap<string, Emoji> | null): string {
  if (!byCode || !text.includes(':')) return text;
  const code = codeRanges(text);
  const re = /:([A-Za-z0-9_+-]{1,32}):/g;
  let out = '';
  let last = 0;
  let lastReplacedEnd = -1;
  let m: RegExpExecArray | null;
  while ((m = re.exec(text))) {
    const at = m.index;
    const end = at + m[0].length;
    const before = text[at - 1];
    const opens = at === 0 || OPENERS.test(before!) || at === lastReplacedEnd;
    const emoji = byCode.get(m[1]!.toLowerCase());
    if (!opens || !emoji || inRanges(code, at) || WORD.test(text[end] ?? '')) {
      // the closing colon may open the next one
      re.lastIndex = at + 1;
      continue;
    }
    out += text.slice(last, at) + emoji.unicode;
    last = end;
    lastReplacedEnd = end;
  }
  return out + text.slice(last);
}

export const MAX_SUGGESTIONS = 10;

// `:code` completion: shortcodes containing the query, exact 0, prefix 1, else 2;
// ties in the order of the shortcodes by length then text; one per emoji.
export function shortcodeMatches(data: EmojiData, query: string): Emoji[] {
  const q = query.toLowerCase();
  const scored: { code: string; emoji: Emoji; score: number }[] = [];
  for (const [code, emoji] of data.byCode) {
    if (!code.includes(q)) continue;
    scored.push({ code, emoji, score: code === q ? 0 : code.startsWith(q) ? 1 : 2 });
  }
  scored.sort((a, b) => a.score - b.score || a.code.length - b.code.length || (a.code < b.code ? -1 : a.code > b.code ? 1 : 0));
  const out: Emoji[] = [];
  for (const s of scored) {
    if (out.includes(s.emoji)) continue;
    out.push(s.emoji);
    if (out.length === MAX_SUGGESTIONS) break;
  }
  return out;
}

// The query when the caret follows a colon and 2 to 32 code characters.
export function shortcodeQuery(text: string, caret: number): { start: number; query: string } | null {
  const m = /:([A-Za-z0-9_+-]{2,32})$/.exec(text.slice(Math.max(0, caret - 33), caret));
  if (!m) return null;
  const start = caret - m[0].length;
  if (start > 0 && !OPENERS.test(text[start - 1]!)) return null;
  if (inRanges(codeRanges(text), start)) return null;
  return { start, query: m[1]! };
}

export function searchEmoji(data: EmojiData, query: string): Emoji[] {
  const q = query.toLowerCase().replace(/^:+|:+$/g, '');
  if (q === '') return data.list;
  return data.list.filter((e) => e.terms.some((t) => t.includes(q)));
}
