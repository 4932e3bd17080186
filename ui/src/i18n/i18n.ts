// Lookup, interpolation and the current language. French is the reference:
// a key missing in English falls back to French, then to the key itself.
import { catalogs } from './catalog';
import type { Language } from '../bridge/types';
import { storageGet, storageRemove, storageSet, StorageKeys } from '../bridge/storage';

export type Vars = Record<string, unknown>;

let current: Language = 'fr';
const listeners = new Set<(lang: Language) => void>();

export function currentLanguage(): Language {
  return current;
}

export function onLanguageChange(listener: (lang: Language) => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function applyLanguage(lang: Language): void {
  current = lang;
  const root = globalThis.document?.documentElement;
  if (root) {
    root.lang = lang;
    root.dataset.lang = lang;
  }
  for (const l of [...listeners]) l(lang);
}

const own = (o: object, k: string) => Object.hasOwn(o, k);

export function hasKey(key: string): boolean {
  return own(catalogs.fr, key);
}

const PLACEHOLDER = /\{([a-z_]+)\}/g;

export function interpolate(text: string, vars?: Vars): string {
  if (!vars) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) => (own(vars, name) ? String(vars[name]) : whole));
}

export function rawText(key: string, lang: Language = current): string {
  const cat = catalogs[lang];
  if (own(cat, key)) return cat[key]!;
  if (own(catalogs.fr, key)) return catalogs.fr[key]!;
  return key;
}

export function translate(key: string, vars?: Vars, lang: Language = current): string {
  return interpolate(rawText(key, lang), vars);
}

export function translateOr(key: string, fallback: string, vars?: Vars): string {
  return translate(hasKey(key) ? key : fallback, vars);
}

export type TextPart = { text: string } | { slot: string };

export function translateParts(key: string, lang: Language = current): TextPart[] {
  const text = rawText(key, lang);
  const parts: TextPart[] = [];
  let at = 0;
  for (const m of text.matchAll(PLACEHOLDER)) {
    if (m.index > at) parts.push({ text: text.slice(at, m.index) });
    parts.push({ slot: m[1]! });
    at = m.index + m[0].length;
  }
  if (at < text.length) parts.push({ text: text.slice(at) });
  return parts;
}

export function languageFromTag(tag: string | null | undefined): Language {
  if (typeof tag !== 'string') return 'fr';
  const t = tag.trim().toLowerCase();
  return t === 'en' || t.startsWith('en-') || t.startsWith('en_') ? 'en' : 'fr';
}

export function storedLanguage(): Language | null {
  const v = storageGet(StorageKeys.lang);
  return v === 'fr' || v === 'en' ? v : null;
}

export function hasStoredLanguage(): boolean {
  return storedLanguage() !== null;
}

export function chooseLanguage(lang: Language): void {
  storageSet(StorageKeys.lang, lang);
  applyLanguage(lang);
}

export function followSystem(tag: string | null | undefined): void {
  storageRemove(StorageKeys.lang);
  applyLanguage(languageFromTag(tag));
}
