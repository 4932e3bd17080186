// What the composer checks and builds before a send.

export const MAX_FILES = 10;
// Files are read in slices and encoded in pieces a multiple of 3 bytes long,
// so that only the final piece can carry padding.
export const READ_SLICE = 3 * 1024 * 1024;
export const ENCODE_PIECE = 24_576;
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

function encodePiece(bytes: Uint8Array, start: number, end: number): string {
  const out: string[] = [];
  let i = start;
  for (; i + 2 < end; i += 3) {
    const n = (bytes[i]! << 16) | (bytes[i + 1]! << 8) | bytes[i + 2]!;
    out.push(B64[n >> 18]! + B64[(n >> 12) & 63]! + B64[(n >> 6) & 63]! + B64[n & 63]!);
  }
  const rest = end - i;
  if (rest === 1) {
    const n = bytes[i]! << 16;
    out.push(B64[n >> 18]! + B64[(n >> 12) & 63]!);
  } else if (rest === 2) {
    const n = (bytes[i]! << 16) | (bytes[i + 1]! << 8);
    out.push(B64[n >> 18]! + B64[(n >> 12) & 63]! + B64[(n >> 6) & 63]!);
  }
  return out.join('');
}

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

const yieldToPage = () => new Promise<void>((r) => setTimeout(r, 0));

// Reads a file slice by slice, yielding between slices so that the page stays responsive.
export async function encodeFile(file: Blob): Promise<string> {
  const pieces: string[] = [];
  for (let at = 0; at < file.size; at += READ_SLICE) {
    const slice = new Uint8Array(await readBytes(file.slice(at, Math.min(file.size, at + READ_SLICE))));
    base64url(slice, pieces);
    await yieldToPage();
  }
  return pieces.join('');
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
export const decodedSize = (b64: string) => Math.floor((b64.length * 3) / 4);
