import type { Language } from '../bridge/types';
import { currentLanguage } from './i18n';

const dateLocale = (lang: Language) => (lang === 'en' ? 'en-GB' : 'fr-CH');
const numberLocale = (lang: Language) => (lang === 'en' ? 'en-GB' : 'fr-FR');

export function spellLang(lang: Language = currentLanguage()): string {
  return dateLocale(lang);
}

export function formatDateTime(when: Date | number, options: Intl.DateTimeFormatOptions = { dateStyle: 'medium', timeStyle: 'short' }, lang: Language = currentLanguage()): string {
  return new Intl.DateTimeFormat(dateLocale(lang), options).format(when);
}

const UNITS: Record<Language, readonly string[]> = {
  fr: ['o', 'Ko', 'Mo', 'Go'],
  en: ['B', 'KB', 'MB', 'GB'],
};

export function formatBytes(bytes: number, lang: Language = currentLanguage()): string {
  let value = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  let unit = 0;
  while (value >= 1024 && unit < UNITS[lang].length - 1) {
    value /= 1024;
    unit += 1;
  }
  // whole bytes never carry a decimal
  const digits = unit > 0 && value < 100 ? 1 : 0;
  const text = new Intl.NumberFormat(numberLocale(lang), { maximumFractionDigits: digits, minimumFractionDigits: digits }).format(value);
  return `${text}\u00a0${UNITS[lang][unit]}`;
}
