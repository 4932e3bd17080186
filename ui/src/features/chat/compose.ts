// What the composer checks and builds before a send.
import { partedText, type PartedText } from '../../bridge/partedText';

export const MAX_FILES = 10;
// Files are read in slices and encoded in pieces a multiple of 3 bytes long,
// so that only the final piece can carry padding. A slice is 43 pieces
// (about 1 MiB), read through the file's byte stream into one buffer that
// every read reuses: reads that each got fresh memory (or a new blob and
// reader per slice) cost the page more than the encoding itself.
export const ENCODE_PIECE = 24_576;
export const READ_SLICE = 43 * ENCODE_PIECE;
export const TYPING_EVERY_MS = 3500;
export const DEFAULT_MESSAGE_CHARS = 4000;
export const DEFAULT_MAX_UPLOAD_MB = 100;
const MB = 1024 * 1024;

// 12 random bytes as 24 lower-case hex digits.
export function makeNonce(random: (b: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  return [...random(new Uint8Array(12))].map((x) => x.toString(16).padStart(2, '0')).join('');
}

export const codePoints = (s: string) => {
  let n = 0;
  for (const _ of s) n++;
  return n;
};

export interface Counter {
  show: boolean;
  over: boolean;
  count: number;
}

// Shown from 90 % of the limit on; over the limit the wire length counts.
export function counter(shown: string, wire: string, limit: number): Counter {
  const wireLen = codePoints(wire);
  const over = wireLen > limit;
  const count = over ? wireLen : Math.min(codePoints(shown), limit);
  return { show: over || count >= Math.floor(limit * 0.9), over, count };
}

export interface FileLimits {
  perFileMb: number;
  totalMb: number;
}

// The guild may lower the host's per-file limit, never raise it.
export function fileLimits(hostMaxMb: number, guildMaxMb: number | null | undefined): FileLimits & { guildApplies: boolean } {
  const guildApplies = typeof guildMaxMb === 'number' && guildMaxMb > 0 && guildMaxMb < hostMaxMb;
  return { perFileMb: guildApplies ? guildMaxMb : hostMaxMb, totalMb: hostMaxMb * 2, guildApplies };
}

export type Refusal = { key: 'chat.attach.refused_size' | 'chat.attach.refused_size_guild'; name: string; max: number } | { key: 'chat.attach.refused_count'; max: number } | { key: 'chat.attach.refused_total'; max: number };

// Checks a batch against what the tray holds and what is still being read;
// gives the accepted files and the first refusal.
export function checkBatch<F extends { name: string; size: number }>(batch: readonly F[], held: { count: number; bytes: number }, limits: FileLimits & { guildApplies: boolean }): { accepted: F[]; refusal: Refusal | null } {
  const accepted: F[] = [];
  let refusal: Refusal | null = null;
  let count = held.count;
  let bytes = held.bytes;
  const refuse = (r: Refusal) => {
    refusal ??= r;
  };
  for (const f of batch) {
    if (f.size > limits.perFileMb * MB) refuse({ key: limits.guildApplies ? 'chat.attach.refused_size_guild' : 'chat.attach.refused_size', name: f.name, max: limits.perFileMb });
    else if (count + 1 > MAX_FILES) refuse({ key: 'chat.attach.refused_count', max: MAX_FILES });
    else if (bytes + f.size > limits.totalMb * MB) refuse({ key: 'chat.attach.refused_total', max: limits.totalMb });
    else {
      accepted.push(f);
      count++;
      bytes += f.size;
    }
  }
  return { accepted, refusal };
}

const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
const CODES = Uint8Array.from(B64, (c) => c.charCodeAt(0));
// The output is ASCII, which latin1 decodes one byte to one character.
const ascii = new TextDecoder('latin1');

type ToBase64 = (this: Uint8Array, options: { alphabet: 'base64url'; omitPadding: boolean }) => string;
const nativeToBase64 = (Uint8Array.prototype as unknown as { toBase64?: ToBase64 }).toBase64;

function encodePieceBytes(bytes: Uint8Array, start: number, end: number): string {
  const out = new Uint8Array(Math.ceil(((end - start) * 4) / 3));
  let o = 0;
  let i = start;
  for (; i + 2 < end; i += 3) {
    const n = (bytes[i]! << 16) | (bytes[i + 1]! << 8) | bytes[i + 2]!;
    out[o++] = CODES[n >> 18]!;
    out[o++] = CODES[(n >> 12) & 63]!;
    out[o++] = CODES[(n >> 6) & 63]!;
    out[o++] = CODES[n & 63]!;
  }
  const rest = end - i;
  if (rest > 0) {
    const n = (bytes[i]! << 16) | (rest === 2 ? bytes[i + 1]! << 8 : 0);
    out[o++] = CODES[n >> 18]!;
    out[o++] = CODES[(n >> 12) & 63]!;
    if (rest === 2) out[o++] = CODES[(n >> 6) & 63]!;
  }
  return ascii.decode(out.subarray(0, o));
}

// The engine's own encoder where it has one: a piece becomes one string
// without a string per character.
const encodePiece = nativeToBase64
  ? (bytes: Uint8Array, start: number, end: number) => nativeToBase64.call(bytes.subarray(start, end), { alphabet: 'base64url', omitPadding: true })
  : encodePieceBytes;

// base64url without padding, built piece by piece.
export function base64url(bytes: Uint8Array, pieces: string[] = []): string[] {
  for (let i = 0; i < bytes.length; i += ENCODE_PIECE) pieces.push(encodePiece(bytes, i, Math.min(bytes.length, i + ENCODE_PIECE)));
  return pieces;
}

function readBytes(blob: Blob): Promise<ArrayBuffer> {
  if (typeof blob.arrayBuffer === 'function') return blob.arrayBuffer();
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(r.result as ArrayBuffer);
    r.onerror = () => reject(r.error);
    r.readAsArrayBuffer(blob);
  });
}

function byteReader(file: Blob): ReadableStreamBYOBReader | null {
  if (typeof file.stream !== 'function') return null;
  try {
    return file.stream().getReader({ mode: 'byob' });
  } catch {
    return null;
  }
}

// The file's slices, each full but the last. A byte stream fills the one
// buffer in place (a read may give less than asked, so a slice takes as
// many reads as it needs); the slice is only valid until the next one.
async function* slicesOf(file: Blob): AsyncGenerator<Uint8Array> {
  const reader = byteReader(file);
  if (!reader) {
    for (let at = 0; at < file.size; at += READ_SLICE) yield new Uint8Array(await readBytes(file.slice(at, Math.min(file.size, at + READ_SLICE))));
    return;
  }
  let buffer = new ArrayBuffer(READ_SLICE);
  let filled = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read(new Uint8Array(buffer, filled, READ_SLICE - filled));
      if (value) {
        buffer = value.buffer as ArrayBuffer;
        filled += value.byteLength;
      }
      if (filled > 0 && (done || filled === READ_SLICE)) {
        yield new Uint8Array(buffer, 0, filled);
        filled = 0;
      }
      if (done) return;
    }
  } finally {
    reader.releaseLock();
  }
}

const yieldToPage = () => new Promise<void>((r) => setTimeout(r, 0));
// Work between two yields: a key pressed meanwhile is drawn within a frame or two.
export const ENCODE_BUDGET_MS = 8;

// Reads a file slice by slice and encodes it piece by piece, yielding
// whenever the budget is spent. A slice's pieces are joined into one text as
// soon as the slice is done: thousands of small texts kept for the send would
// each be copied by every young-generation collection until promoted (pauses
// of hundreds of milliseconds), while a slice's text is large enough to be
// allocated where collections never move it. The slices' texts are kept as
// they are (the bridge writes them into the call one after another).
export async function encodeFile(file: Blob, clock: () => number = () => performance.now()): Promise<PartedText> {
  const parts: string[] = [];
  for await (const slice of slicesOf(file)) {
    const pieces: string[] = [];
    for (let i = 0; i < slice.length; ) {
      const until = clock() + ENCODE_BUDGET_MS;
      do {
        pieces.push(encodePiece(slice, i, Math.min(slice.length, i + ENCODE_PIECE)));
        i += ENCODE_PIECE;
      } while (i < slice.length && clock() < until);
      // joined before the yield: the next slice's read may be ready at once
      if (i >= slice.length) parts.push(pieces.join(''));
      await yieldToPage();
    }
  }
  return partedText(parts);
}

export const MAX_DRAFTS = 200;
export const MAX_DRAFTS_CHARS = 1_000_000;

// Keeps `keep` and drops the oldest others past 200 drafts or 1,000,000 characters.
export function capDrafts<D extends { text: string; at: number }>(drafts: Readonly<Record<string, D>>, keep: string): Record<string, D> {
  const entries = Object.entries(drafts).sort((a, b) => b[1].at - a[1].at);
  const mine = entries.find(([k]) => k === keep);
  let total = mine ? mine[1].text.length : 0;
  let count = mine ? 1 : 0;
  const out: Record<string, D> = {};
  if (mine) out[keep] = mine[1];
  for (const [k, d] of entries) {
    if (k === keep) continue;
    if (count + 1 > MAX_DRAFTS || total + d.text.length > MAX_DRAFTS_CHARS) break;
    out[k] = d;
    count++;
    total += d.text.length;
  }
  return out;
}

export const DEFAULT_FILE_NAME = 'image.png';
const PREVIEW_TYPES = new Set(['image/png', 'image/jpeg', 'image/gif', 'image/webp']);
export const previewable = (type: string) => PREVIEW_TYPES.has(type.toLowerCase());

// Decoded size of base64url text without padding.
export const decodedSize = (b64: { length: number }) => Math.floor((b64.length * 3) / 4);
