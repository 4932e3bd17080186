// The settings window: the entries of every feature, the open one beside them.
import { useStore } from './observable';
import { appStore, closeSettings, openSettings } from './store';
import { registry } from './features';
import { settingsEntries } from './registry';
import { useT } from '../i18n/useT';
import { Dialog } from '../ui/Dialog';
import { SlotBoundary, useResetKey } from './SlotHost';

const entries = settingsEntries(registry.features);

export function SettingsWindow() {
  const t = useT();
  const open = useStore(appStore, (s) => s.settingsPanel);
  const resetKey = useResetKey();
  if (open === null) return null;
  const current = entries.find((e) => e.id === open) ?? entries[0];
  const groups = (['user', 'app', 'about'] as const).map((g) => [g, entries.filter((e) => e.group === g)] as const).filter(([, list]) => list.length > 0);
  return (
    <Dialog title={t('app.settings.title')} testId="settings-window" onClose={closeSettings} wide kind="settings">
      <div className="settings-layout">
        <nav aria-label={t('app.settings.nav')} className="settings-nav">
          {groups.map(([g, list]) => (
            <div key={g} className="settings-group">
              <h3>{t(`app.settings.group.${g}`)}</h3>
              {list.map((e) => (
                <button key={e.id} type="button" className={`settings-entry${e.id === current?.id ? ' current' : ''}`} aria-current={e.id === current?.id ? 'page' : undefined} onClick={() => openSettings(e.id)}>
                  {t(e.titleKey)}
                </button>
              ))}
            </div>
          ))}
        </nav>
        <section className="settings-panel" data-testid={`settings-panel-${current?.id ?? 'none'}`}>
          {current ? (
            <SlotBoundary feature={current.feature} slot="settingsPanels" resetKey={resetKey}>
              <current.Component />
            </SlotBoundary>
          ) : (
            <p>{t('app.settings.empty')}</p>
          )}
        </section>
      </div>
    </Dialog>
  );
}
