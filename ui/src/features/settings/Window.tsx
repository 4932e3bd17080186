// The settings window: every feature's entries beside the open one, kept
// open while a form holds changes not yet saved.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { createPortal } from 'react-dom';
import { X } from 'lucide-react';
import { useStore } from '../../app/observable';
import { appStore, closeSettings, openSettings } from '../../app/store';
import { registry } from '../../app/features';
import { SETTINGS_GROUPS, settingsEntries, type SettingsEntry } from '../../app/registry';
import { SlotBoundary, useResetKey } from '../../app/SlotHost';
import { useT } from '../../i18n/useT';
import { layerRoot, useLayer } from '../../ui/layers';
import { Button } from '../../ui/controls';
import { unsavedStore } from '../accounts/unsaved';
import { leaveGuarded, saveAll, resetAll } from './guard';

// How long the unsaved bar is marked after each call for attention (the style sheet shakes it).
export const SHAKE_MS = 700;

let cached: SettingsEntry[] | null = null;
// Computed on first use: the feature table is complete only once every module is loaded.
const allEntries = () => (cached ??= settingsEntries(registry.features));

export function currentEntry(entries: readonly SettingsEntry[], open: string | null): SettingsEntry | null {
  return entries.find((e) => e.id === open) ?? entries[0] ?? null;
}

const FOCUSABLE = 'a[href], button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

function UnsavedBar() {
  const t = useT();
  const { entries, attention } = useStore(unsavedStore);
  const [busy, setBusy] = useState(false);
  const [shaking, setShaking] = useState(false);
  const seen = useRef(attention);
  useEffect(() => {
    if (attention === seen.current) return;
    seen.current = attention;
    setShaking(true);
    const id = setTimeout(() => setShaking(false), SHAKE_MS);
    return () => clearTimeout(id);
  }, [attention]);
  if (entries.size === 0) return null;
  return (
    <div className="unsaved-bar" role="region" aria-label={t('app.settings.unsaved')} data-testid="unsaved-bar" data-shake={shaking ? 'true' : undefined}>
      <span>{t('app.settings.unsaved')}</span>
      <Button variant="quiet" size="sm" disabled={busy} onClick={resetAll} data-testid="unsaved-reset">
        {t('app.settings.unsaved_reset')}
      </Button>
      <Button
        size="sm"
        disabled={busy}
        data-testid="unsaved-save"
        onClick={async () => {
          setBusy(true);
          try {
            await saveAll();
          } finally {
            setBusy(false);
          }
        }}
      >
        {t('app.settings.unsaved_save')}
      </Button>
    </div>
  );
}

export function SettingsWindow({ entries = allEntries() }: { entries?: readonly SettingsEntry[] }) {
  const t = useT();
  const open = useStore(appStore, (s) => s.settingsPanel);
  const resetKey = useResetKey();
  const close = () => leaveGuarded(closeSettings);
  const layer = useLayer({ kind: 'settings', onEscape: close, open: true, name: 'settings' });
  const box = useRef<HTMLDivElement | null>(null);
  const current = currentEntry(entries, open);
  const previous = useRef<Element | null>(typeof document !== 'undefined' ? document.activeElement : null);

  // the open entry's button has the focus first; the focus goes back on closing
  useLayoutEffect(() => {
    box.current?.querySelector<HTMLElement>('.settings-entry[aria-current="page"]')?.focus();
    const prev = previous.current;
    return () => {
      queueMicrotask(() => {
        if (prev instanceof HTMLElement && prev.isConnected && !prev.closest('[inert]')) prev.focus();
      });
    };
  }, []);

  const onKeyDown = (ev: ReactKeyboardEvent) => {
    if (ev.key !== 'Tab' || !box.current) return;
    const items = [...box.current.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest('[inert]') && el.getClientRects().length > 0);
    if (items.length === 0) return;
    const at = items.indexOf(document.activeElement as HTMLElement);
    const next = ev.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at === -1 || at === items.length - 1 ? 0 : at + 1;
    ev.preventDefault();
    items[next]!.focus();
  };

  const groups = SETTINGS_GROUPS.map((g) => [g, entries.filter((e) => e.group === g)] as const).filter(([, list]) => list.length > 0);
  return createPortal(
    <div className="settings-backdrop" style={{ zIndex: layer.z }} ref={layer.setEl}>
      <div ref={box} role="dialog" aria-modal="true" aria-label={t('app.settings.title')} className="settings-window" data-testid="settings-window" onKeyDown={onKeyDown}>
        <nav aria-label={t('app.settings.nav')} className="settings-nav">
          <h2 className="settings-nav-title">{t('app.settings.title')}</h2>
          {groups.map(([g, list]) => (
            <div key={g} className="settings-group" data-group={g}>
              <h3>{t(`app.settings.group.${g}`)}</h3>
              {list.map((e) => (
                <button
                  key={e.id}
                  type="button"
                  className={`settings-entry${e.id === current?.id ? ' current' : ''}`}
                  aria-current={e.id === current?.id ? 'page' : undefined}
                  data-entry={e.id}
                  onClick={() => {
                    if (e.id !== current?.id) leaveGuarded(() => openSettings(e.id));
                  }}
                >
                  {t(e.titleKey)}
                </button>
              ))}
            </div>
          ))}
        </nav>
        <div className="settings-content">
          <div className="settings-close">
            <button type="button" className="icon-button" aria-label={t('app.settings.close')} data-testid="settings-close" onClick={close}>
              <X size={18} aria-hidden="true" />
            </button>
            <span className="settings-esc" aria-hidden="true">
              {t('app.settings.esc')}
            </span>
          </div>
          <section className="settings-panel" data-testid={`settings-panel-${current?.id ?? 'none'}`}>
            {current ? (
              <SlotBoundary key={current.id} feature={current.feature} slot="settingsPanels" resetKey={resetKey}>
                <current.Component />
              </SlotBoundary>
            ) : (
              <p data-testid="settings-empty">{t('app.settings.empty')}</p>
            )}
          </section>
          <UnsavedBar />
        </div>
      </div>
    </div>,
    layerRoot(),
  );
}
