// How an attachment is shown: its kind, its size text and its box.
import type { Language } from '../../bridge/types';

export type AttachmentKind = 'image' | 'video' | 'pdf' | 'archive' | 'text' | 'audio' | 'file';

const IMAGE_TYPES = new Set(['image/png', 'image/jpeg', 'image/gif', 'image/webp']);
const BY_EXTENSION: Readonly<Record<string, AttachmentKind>> = Object.fromEntries([
  ['pdf', 'pdf'],
  ...['zip', '7z', 'rar', 'tar', 'gz', 'tgz', 'bz2', 'xz'].map((e) => [e, 'archive']),
  ...['txt', 'md', 'log', 'csv', 'json', 'xml', 'ini', 'cfg', 'yaml', 'yml', 'toml', 'rs', 'ts', 'js', 'py', 'c', 'h', 'cpp', 'cs', 'html', 'css', 'lua'].map((e) => [e, 'text']),
  ...['mp3', 'wav', 'ogg', 'flac', 'm4a', 'opus', 'aac'].map((e) => [e, 'audio']),
  ...['mp4', 'webm', 'mkv', 'mov', 'avi'].map((e) => [e, 'video']),
]);

export const isImageType = (mime: string) => IMAGE_TYPES.has(mime.toLowerCase());

export function attachmentKind(mime: string, name: string): AttachmentKind {
  const type = mime.toLowerCase();
  if (IMAGE_TYPES.has(type)) return 'image';
  if (type.startsWith('video/')) return 'video';
  const dot = name.lastIndexOf('.');
  const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
  return BY_EXTENSION[ext] ?? 'file';
}

const UNITS: Record<Language, readonly string[]> = { en: ['B', 'KB', 'MB', 'GB'], fr: ['o', 'Ko', 'Mo', 'Go'] };

// Units of 1024; one decimal below 100 except in bytes.
export function sizeText(bytes: number, lang: Language): string {
  const units = UNITS[lang];
  let v = Math.max(0, bytes);
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  const digits = u > 0 && v < 100 ? 1 : 0;
  const n = new Intl.NumberFormat(lang === 'fr' ? 'fr-FR' : 'en-GB', { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(v);
  return `${n} ${units[u]}`;
}

export const IMAGE_BOX = { width: 400, height: 300 } as const;

// The image scaled down to fit 400×300, never up, at least 1 px.
export function displaySize(width: number | null | undefined, height: number | null | undefined): { width: number; height: number } {
  const w = typeof width === 'number' && width > 0 ? width : IMAGE_BOX.width;
  const h = typeof height === 'number' && height > 0 ? height : IMAGE_BOX.height;
  const k = Math.min(1, IMAGE_BOX.width / w, IMAGE_BOX.height / h);
  return { width: Math.max(1, Math.round(w * k)), height: Math.max(1, Math.round(h * k)) };
}
