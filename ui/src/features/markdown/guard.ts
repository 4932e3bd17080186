// What is checked before a text is handed to the markdown parser: deep block
// nesting and sheer length make the parser slow, so such texts are shown
// plain.

// Depth at which a text is no longer parsed; the estimate stops counting here.
export const MAX_DEPTH = 50;
// Longer texts are shown plain until the reader asks for the formatting.
export const MAX_FORMATTED_CHARS = 8000;
// Pills in a plain text; further tokens stay as typed.
export const MAX_PLAIN_PILLS = 50;
// An ordered list marker has at most this many digits.
const MAX_LIST_DIGITS = 9;

const TAB_COLUMNS = 4;

const isBlank = (ch: string | undefined) => ch === undefined || ch === ' ' || ch === '\t';

// The length of the block marker at `i`, or 0 when there is none.
function markerAt(line: string, i: number): number {
  const ch = line[i];
  if (ch === '>') return 1;
  if (ch === '-' || ch === '*' || ch === '+') return isBlank(line[i + 1]) ? 1 : 0;
  let j = i;
  while (j < line.length && j - i < MAX_LIST_DIGITS + 1 && line.charCodeAt(j) >= 48 && line.charCodeAt(j) <= 57) j++;
  const digits = j - i;
  if (digits === 0 || digits > MAX_LIST_DIGITS) return 0;
  if (line[j] !== '.' && line[j] !== ')') return 0;
  const after = line[j + 1];
  return after === undefined || after === ' ' ? digits + 1 : 0;
}

function lineDepth(line: string): number {
  let i = 0;
  let indent = 0;
  for (; i < line.length; i++) {
    if (line[i] === ' ') indent += 1;
    else if (line[i] === '\t') indent += TAB_COLUMNS;
    else break;
  }
  let markers = 0;
  for (;;) {
    const n = markerAt(line, i);
    if (n === 0) break;
    markers++;
    i += n;
    while (line[i] === ' ' || line[i] === '\t') i++;
    if (markers + (indent >> 1) >= MAX_DEPTH) break;
  }
  return markers + (indent >> 1);
}

// The deepest block nesting a line of the text could open, stopping at MAX_DEPTH.
export function nestingEstimate(source: string): number {
  let max = 0;
  let start = 0;
  while (start <= source.length) {
    let end = source.indexOf('\n', start);
    if (end < 0) end = source.length;
    const line = source.charCodeAt(end - 1) === 13 ? source.slice(start, end - 1) : source.slice(start, end);
    max = Math.max(max, lineDepth(line));
    if (max >= MAX_DEPTH) return MAX_DEPTH;
    start = end + 1;
  }
  return max;
}

export type GuardVerdict = 'markdown' | 'plain' | 'long';

export function guardVerdict(source: string): GuardVerdict {
  if (nestingEstimate(source) >= MAX_DEPTH) return 'plain';
  if (source.length > MAX_FORMATTED_CHARS) return 'long';
  return 'markdown';
}

// `<@` + a ULID (first character 0 to 7, then Crockford base-32) + `>`.
export const MENTION_TOKEN = /<@([0-7][0-9A-HJKMNP-TV-Z]{25})>/g;

export type PlainPart = string | { mention: string };

// A text split into its runs and its mention tokens, the first `maxPills` of them.
export function plainParts(source: string, maxPills = MAX_PLAIN_PILLS): PlainPart[] {
  const out: PlainPart[] = [];
  let last = 0;
  let pills = 0;
  for (const m of source.matchAll(MENTION_TOKEN)) {
    if (pills >= maxPills) break;
    if (m.index > last) out.push(source.slice(last, m.index));
    out.push({ mention: m[1]! });
    pills++;
    last = m.index + m[0].length;
  }
  if (last < source.length) out.push(source.slice(last));
  return out;
}
