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

export const timeText = (at: number, lang: Language) => new Intl.DateTimeFormat(locale(lang), { hour: '2-digit', minute: '2-digit' }).format(at);
export const dateText = (at: number, lang: Language) => new Intl.DateTimeFormat(locale(lang), { day: '2-digit', month: '2-digit', year: 'numeric' }).format(at);
export const fullDate = (at: number, lang: Language) => new Intl.DateTimeFormat(locale(lang), { dateStyle: 'full' }).format(at);
export const fullDateTime = (at: number, lang: Language) => new Intl.DateTimeFormat(locale(lang), { dateStyle: 'full', timeStyle: 'medium' }).format(at);
