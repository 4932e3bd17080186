import { useT, useLanguage } from '../../i18n/useT';
import { useStore } from '../../app/observable';
import { appStore } from '../../app/store';
import { chooseLanguage, followSystem } from '../../i18n/i18n';
import { sendLanguageSetting, systemTag } from '../../bridge/status';
import { Select } from '../../ui/controls';
import type { LanguageSetting } from '../../bridge/types';
import { prefsStore, updatePrefs } from '../../bridge/prefs';

export function LanguageSection() {
  const t = useT();
  const lang = useLanguage();
  const setting = useStore(appStore, (s) => s.settings?.language ?? null);
  const spellcheck = useStore(prefsStore, (p) => p.spellcheck);
  return (
    <div className="settings-sections" data-testid="language-section">
      <h2>{t('accounts.settings.language')}</h2>
      <Select
        aria-label={t('accounts.settings.language')}
        value={setting ?? lang}
        onChange={(e) => {
          const choice = e.target.value as LanguageSetting;
          if (choice === 'system') followSystem(systemTag());
          else chooseLanguage(choice);
          void sendLanguageSetting(choice);
        }}
      >
        <option value="system">{t('app.lang.system')}</option>
        <option value="fr">{t('lang.fr')}</option>
        <option value="en">{t('lang.en')}</option>
      </Select>
      <p className="field-hint">{t('accounts.settings.language-hint')}</p>
      <label className="check">
        <input type="checkbox" role="switch" checked={spellcheck} data-testid="spellcheck" onChange={(e) => updatePrefs({ spellcheck: e.currentTarget.checked })} />
        <span>{t('accounts.settings.spellcheck')}</span>
      </label>
      {/* the dictionary follows the UI language and changes at the next start */}
      <p className="field-hint">{t('accounts.settings.spellcheck-restart')}</p>
    </div>
  );
}
