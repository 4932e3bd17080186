import { useT, useLanguage } from '../i18n/useT';
import { chooseLanguage } from '../i18n/i18n';
import { sendLanguageSetting } from '../bridge/status';
import { Select } from '../ui/controls';
import type { Language } from '../bridge/types';

export function LanguagePicker() {
  const t = useT();
  const lang = useLanguage();
  return (
    <label className="lang-picker">
      <span className="sr-only">{t('lang.label')}</span>
      <Select
        aria-label={t('lang.label')}
        value={lang}
        onChange={(e) => {
          const next = e.target.value as Language;
          chooseLanguage(next);
          void sendLanguageSetting(next);
        }}
      >
        <option value="fr">{t('lang.fr')}</option>
        <option value="en">{t('lang.en')}</option>
      </Select>
    </label>
  );
}

export function PageHeader() {
  const t = useT();
  return (
    <header className="page-header">
      <div className="brand">
        <span className="brand-mark" aria-hidden="true" />
        <span className="brand-name">{t('app.name')}</span>
        <span className="brand-tagline">{t('app.tagline')}</span>
      </div>
      <LanguagePicker />
    </header>
  );
}
