import { useMediaUrl, type MediaCache, mediaCache } from './media';
import { currentLanguage } from '../i18n/i18n';
import { useLanguage } from '../i18n/useT';

export type AvatarSize = 24 | 32 | 40 | 80;

export function avatarHue(userId: string): number {
  let hash = 0;
  for (const ch of userId) hash = (Math.imul(hash, 31) + ch.codePointAt(0)!) >>> 0;
  return hash % 8;
}

const segmenter = typeof Intl.Segmenter === 'function' ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;

export function avatarInitial(name: string, lang: string = currentLanguage()): string {
  const trimmed = name.trim();
  if (trimmed === '') return '?';
  let first: string;
  if (segmenter) first = segmenter.segment(trimmed)[Symbol.iterator]().next().value?.segment ?? trimmed;
  else first = Array.from(trimmed)[0]!;
  return first.toLocaleUpperCase(lang);
}

export interface AvatarProps {
  userId: string;
  name: string;
  host?: string | null;
  sha256?: string | null;
  size?: AvatarSize;
  speaking?: boolean;
  cache?: MediaCache;
}

export function Avatar({ userId, name, host, sha256, size = 32, speaking = false, cache = mediaCache }: AvatarProps) {
  const lang = useLanguage();
  const src = useMediaUrl('avatar', host, sha256, cache);
  return (
    <span
      className={`avatar avatar-${size} avatar-hue-${avatarHue(userId)}${speaking ? ' avatar-speaking' : ''}`}
      data-testid="avatar"
      aria-hidden="true"
    >
      {src ? <img src={src} alt="" width={size} height={size} draggable={false} /> : <span className="avatar-initial">{avatarInitial(name, lang)}</span>}
    </span>
  );
}
