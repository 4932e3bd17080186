// Times and days of messages, in en-GB or fr-CH.
import type { Language } from '../../bridge/types';
import { sameDay } from './grouping';

const DAY_MS = 86_400_000;
const locale = (lang: Language) => (lang === 'fr' ? 'fr-CH' : 'en-GB');

export function dayKind(at: number, now: number): 'today' | 'yesterday' | 'other' {
  if (sameDay(at, now)) return 'today';
  const y = new Date(now);
  y.setDate(y.getDate() - 1);
  return sameDay(at, y.getTime()) || (now - at < 2 * DAY_MS && sameDay(at, now - DAY_MS)) ? 'yesterday' : 'other';
}

// Making a formatter costs far more than using one: each is kept, and made
// anew after ten minutes so that a changed time zone is taken up.
const FORMAT_LIFE_MS = 600_000;
const formatters = new Map<string, { f: Intl.DateTimeFormat; made: number }>();
function formatter(lang: Language, name: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = `${lang}|${name}`;
  const now = Date.now();
  const kept = formatters.get(key);
  if (kept && now - kept.made < FORMAT_LIFE_MS) return kept.f;
  const f = new Intl.DateTimeFormat(locale(lang), options);
  formatters.set(key, { f, made: now });
  return f;
}

export const timeText = (at: number, lang: Language) => formatter(lang, 'time', { hour: '2-digit', minute: '2-digit' }).format(at);
export const dateText = (at: number, lang: Language) => formatter(lang, 'date', { day: '2-digit', month: '2-digit', year: 'numeric' }).format(at);
export const fullDate = (at: number, lang: Language) => formatter(lang, 'full-date', { dateStyle: 'full' }).format(at);
export const fullDateTime = (at: number, lang: Language) => formatter(lang, 'full', { dateStyle: 'full', timeStyle: 'medium' }).format(at);
