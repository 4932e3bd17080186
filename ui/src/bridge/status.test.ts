import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeShell, reject, type FakeShell } from '../test/fakeShell';
import { loadStatus } from './status';
import { appStore, initialAppState, setAppInfo } from '../app/store';
import { applyLanguage, currentLanguage } from '../i18n/i18n';

const status = (language: string) => ({
  version: '0.1.3',
  test_hooks: true,
  profile: { state: 'fresh' },
  session: null,
  settings: { language, mic_device_id: null, speaker_device_id: null },
  wer_answered: false,
  home: null,
});

describe('loading the status', () => {
  let shell: FakeShell;
  beforeEach(() => {
    localStorage.clear();
    appStore.set(initialAppState);
    applyLanguage('fr');
    shell = installFakeShell();
  });
  afterEach(() => shell.remove());

  const cases = [
    { name: 'profile fr while en is shown', setting: 'fr', stored: null, uiLanguage: 'en-GB', start: 'en', lang: 'fr', sets: [] },
    { name: 'system with a stored choice moves it into the profile', setting: 'system', stored: 'en', uiLanguage: 'fr-FR', start: 'en', lang: 'en', sets: ['en'] },
    { name: 'system without a choice follows the shell', setting: 'system', stored: null, uiLanguage: 'en-US', start: 'fr', lang: 'en', sets: [] },
    { name: 'system without a choice or app info follows the browser', setting: 'system', stored: null, uiLanguage: null, start: 'fr', lang: 'en', sets: [] },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      if (c.stored) localStorage.setItem('vellum.lang', c.stored);
      applyLanguage(c.start as 'fr' | 'en');
      if (c.uiLanguage) setAppInfo({ version: '0.1.3', test_hooks: true, webview2_version: '1', ui_language: c.uiLanguage });
      shell.answerOp('app.status', () => status(c.setting));
      shell.answerOp('settings.set', (req) => ({ language: (req.patch as { language: string }).language }));
      expect(await loadStatus()).toBe(true);
      expect(currentLanguage()).toBe(c.lang);
      const sets = shell.calls.filter((x) => (x.args.req as { op: string }).op === 'settings.set');
      expect(sets.map((x) => x.args.req)).toEqual(c.sets.map((language) => ({ op: 'settings.set', patch: { language } })));
      if (c.sets.length) expect(appStore.get().settings).toEqual({ language: c.sets[0] });
      expect(appStore.get().boot).toBe('ready');
    });
  }

  it('a failing settings.set keeps the language on screen', async () => {
    localStorage.setItem('vellum.lang', 'en');
    applyLanguage('en');
    shell.answerOp('app.status', () => status('system'));
    shell.answerOp('settings.set', () => reject({ code: 'profile_locked', server: null, detail: null }));
    expect(await loadStatus()).toBe(true);
    expect(currentLanguage()).toBe('en');
    expect(appStore.get().settings?.language).toBe('system');
  });

  it('a failure turns the pages to the error page', async () => {
    shell.answerOp('app.status', () => reject({ code: 'profile_damaged', server: null, detail: 'bad header' }));
    expect(await loadStatus()).toBe(false);
    expect(appStore.get().boot).toBe('error');
    expect(appStore.get().bootError).toEqual({ code: 'profile_damaged', server: null, detail: 'bad header' });
  });
});
