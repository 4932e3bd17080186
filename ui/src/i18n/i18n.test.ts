import { beforeEach, describe, expect, it } from 'vitest';
import { applyLanguage, chooseLanguage, followSystem, hasStoredLanguage, languageFromTag, onLanguageChange, translate, translateOr, translateParts, interpolate } from './i18n';
import { formatBytes, formatDateTime } from './format';

describe('languageFromTag', () => {
  const cases: [string | null | undefined, 'fr' | 'en'][] = [
    ['en', 'en'],
    ['EN_us', 'en'],
    ['en-GB', 'en'],
    ['  en-gb ', 'en'],
    ['english', 'fr'],
    ['de-CH', 'fr'],
    ['fr-FR', 'fr'],
    ['', 'fr'],
    [null, 'fr'],
    [undefined, 'fr'],
  ];
  for (const [tag, lang] of cases) it(`${JSON.stringify(tag)} → ${lang}`, () => expect(languageFromTag(tag)).toBe(lang));
});

describe('translate', () => {
  beforeEach(() => applyLanguage('en'));

  it('interpolates own properties only, converting values', () => {
    const cases: [string, Record<string, unknown> | undefined, string][] = [
      ['{count} files', { count: 0 }, '0 files'],
      ['{count} files', { count: false }, 'false files'],
      ['{count} of {max}', { count: 3 }, '3 of {max}'],
      ['{toString} {constructor}', {}, '{toString} {constructor}'],
      ['{count}', Object.create({ count: 9 }), '{count}'],
      ['{Name} {a-b} {name}', { Name: 1, name: 'x' }, '{Name} {a-b} x'],
      ['{name}', undefined, '{name}'],
    ];
    for (const [text, vars, out] of cases) expect(interpolate(text, vars), text).toBe(out);
  });

  it('keeps a placeholder without a value', () => {
    expect(translate('accounts.password.rule', { min: 10 })).toBe('At least 10 characters ({count} so far).');
  });

  it('falls back to French, then to the key', () => {
    expect(translate('errors.network', undefined, 'fr')).toBe('Impossible de joindre l’instance. Vérifiez votre connexion.');
    expect(translate('no.such.key')).toBe('no.such.key');
    expect(translateOr('no.such.key', 'errors.generic')).toBe('Something unexpected went wrong. Try again.');
    expect(translate('toString')).toBe('toString');
  });

  it('cuts a text into parts around its placeholders', () => {
    expect(translateParts('chat.typing.two', 'en')).toEqual([{ slot: 'first' }, { text: ' and ' }, { slot: 'second' }, { text: ' are typing…' }]);
    expect(translateParts('app.cancel', 'en')).toEqual([{ text: 'Cancel' }]);
  });
});

describe('choosing the language', () => {
  beforeEach(() => localStorage.clear());

  it('a choice is kept and applied to the root', () => {
    const seen: string[] = [];
    const off = onLanguageChange((l) => seen.push(l));
    chooseLanguage('en');
    expect(localStorage.getItem('vellum.lang')).toBe('en');
    expect(hasStoredLanguage()).toBe(true);
    expect(document.documentElement.lang).toBe('en');
    expect(document.documentElement.dataset.lang).toBe('en');
    followSystem('fr-CA');
    expect(localStorage.getItem('vellum.lang')).toBeNull();
    expect(document.documentElement.lang).toBe('fr');
    off();
    expect(seen).toEqual(['en', 'fr']);
  });

  it('only fr and en count as a stored choice', () => {
    localStorage.setItem('vellum.lang', 'de');
    expect(hasStoredLanguage()).toBe(false);
  });
});

describe('formats', () => {
  const bytes: [number, 'fr' | 'en', string][] = [
    [0, 'en', '0\u00a0B'],
    [512, 'fr', '512\u00a0o'],
    [1024, 'en', '1.0\u00a0KB'],
    [1536, 'fr', '1,5\u00a0Ko'],
    [150 * 1024, 'en', '150\u00a0KB'],
    [10 * 1024 * 1024, 'fr', '10,0\u00a0Mo'],
    [5.25 * 1024 ** 3, 'en', '5.3\u00a0GB'],
    [3 * 1024 ** 4, 'en', '3,072\u00a0GB'],
    [-5, 'en', '0\u00a0B'],
    [NaN, 'fr', '0\u00a0o'],
  ];
  for (const [n, lang, out] of bytes) it(`${n} bytes in ${lang}`, () => expect(formatBytes(n, lang)).toBe(out));

  it('dates follow the language', () => {
    const when = Date.UTC(2026, 2, 7, 15, 4);
    const opts: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'long', year: 'numeric', timeZone: 'UTC' };
    expect(formatDateTime(when, opts, 'en')).toBe('7 March 2026');
    expect(formatDateTime(when, opts, 'fr')).toBe('7 mars 2026');
  });
});
