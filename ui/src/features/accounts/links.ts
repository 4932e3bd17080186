// Reading the links a user pastes, and the other small rules of the account
// screens.
import { coreCall, errorOf, type CoreError } from '../../bridge/core';
import type { HomeInstance, HostRef } from '../../bridge/types';

export interface ParsedLink {
  host: HostRef;
  kind: { kind: 'signup'; code: string; invite?: string | null } | { kind: 'invite'; code: string } | { kind: string; [k: string]: unknown };
}

export type LinkClass =
  | { kind: 'invalid' }
  | { kind: 'signup'; host: HostRef; code: string; invite: string | null }
  | { kind: 'already_member'; host: HostRef; text: string }
  | { kind: 'needs_signup'; host: HostRef }
  | { kind: 'error'; error: CoreError };

export type ParseLink = (text: string) => Promise<ParsedLink>;

export const parseLink: ParseLink = (text) => coreCall<ParsedLink>({ op: 'link.parse', text });

export async function classifyLink(text: string, loggedIn: boolean, parse: ParseLink = parseLink): Promise<LinkClass> {
  const trimmed = text.trim();
  if (trimmed === '') return { kind: 'invalid' };
  let parsed: ParsedLink;
  try {
    parsed = await parse(trimmed);
  } catch (e) {
    const error = errorOf(e);
    return error.code === 'link_invalid' ? { kind: 'invalid' } : { kind: 'error', error };
  }
  const k = parsed.kind;
  if (k.kind === 'signup') {
    const invite = typeof k.invite === 'string' && k.invite !== '' ? k.invite : null;
    return { kind: 'signup', host: parsed.host, code: String(k.code ?? ''), invite };
  }
  return loggedIn ? { kind: 'already_member', host: parsed.host, text: trimmed } : { kind: 'needs_signup', host: parsed.host };
}

// A link without a pin for the home instance's origin takes the home pin.
export function fillHomePin(host: HostRef, home: HomeInstance | null): HostRef {
  if (host.pin || !home?.host.pin || home.host.origin !== host.origin) return host;
  return { ...host, pin: home.host.pin };
}

export function inviteLink(host: HostRef, code: string): string {
  const frag = [host.pin ? `pin=${host.pin}` : null, host.lan ? `lan=${host.lan}` : null].filter(Boolean);
  return `${host.origin}/i/${code}${frag.length ? `#${frag.join('&')}` : ''}`;
}

// A reset code typed by hand becomes a sign-up link of the given origin; its
// blanks and dashes are dropped and the rest is encoded, so that what is typed
// can add nothing else to the link.
export function resetLinkText(code: string, origin: string): string {
  if (code.includes('/')) return code.trim();
  return `${origin}/signup#code=${encodeURIComponent(code.replace(/[\s-]+/g, ''))}`;
}

export function deviceDate(createdAt: unknown, lang: 'fr' | 'en'): string {
  if (typeof createdAt !== 'number' || !Number.isFinite(createdAt) || createdAt <= 0) return '?';
  return new Intl.DateTimeFormat(lang === 'en' ? 'en-GB' : 'fr-CH', { day: 'numeric', month: 'long', year: 'numeric' }).format(createdAt * 1000);
}

// A profile replaces the base unless the base is newer.
export function newerProfile<T extends { pv?: number }>(base: T | null, incoming: T): T {
  if (base && typeof base.pv === 'number' && typeof incoming.pv === 'number' && base.pv > incoming.pv) return base;
  return incoming;
}

export const AVATAR_TYPES = ['image/png', 'image/jpeg', 'image/webp'] as const;
export const AVATAR_MAX_BYTES = 10_485_760;

export type AvatarCheck = 'ok' | 'type' | 'size';

export function checkAvatar(file: { type: string; size: number }): AvatarCheck {
  if (!(AVATAR_TYPES as readonly string[]).includes(file.type)) return 'type';
  if (file.size > AVATAR_MAX_BYTES) return 'size';
  return 'ok';
}

const B64URL = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';

// base64url without padding.
export function base64url(bytes: Uint8Array): string {
  let out = '';
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const n = (bytes[i]! << 16) | (bytes[i + 1]! << 8) | bytes[i + 2]!;
    out += B64URL[n >> 18]! + B64URL[(n >> 12) & 63]! + B64URL[(n >> 6) & 63]! + B64URL[n & 63]!;
  }
  const rest = bytes.length - i;
  if (rest === 1) {
    const n = bytes[i]! << 16;
    out += B64URL[n >> 18]! + B64URL[(n >> 12) & 63]!;
  } else if (rest === 2) {
    const n = (bytes[i]! << 16) | (bytes[i + 1]! << 8);
    out += B64URL[n >> 18]! + B64URL[(n >> 12) & 63]! + B64URL[(n >> 6) & 63]!;
  }
  return out;
}
