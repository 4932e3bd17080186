import { useStore } from '../../app/observable';
import { appStore } from '../../app/store';
import { inCall, voicePhaseStore } from '../../app/voicePhase';
import { formatBytes, formatDateTime } from '../../i18n/format';
import { useLanguage, useT } from '../../i18n/useT';
import { Button } from '../../ui/controls';
import { Check } from '../settings/Notifications';
import { failureKey } from './model';
import { NotesText } from './Banner';
import { updates } from './runtime';

const CHECKED_AT: Intl.DateTimeFormatOptions = { day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit' };

export function UpdatesSection() {
  const t = useT();
  const lang = useLanguage();
  const s = useStore(updates.store);
  const version = useStore(appStore, (a) => a.version);
  const call = useStore(voicePhaseStore, (p) => inCall(p));
  const current = version ?? s.current;
  const offered = s.offer && (s.phase === 'available' || s.phase === 'ready') ? s.offer : null;

  let status: string;
  if (s.checking) status = t('updates.settings.status.checking');
  else if (s.phase === 'downloading' || s.phase === 'installing') status = t(`updates.banner.${s.phase}`);
  else if (offered) status = t('updates.settings.status.available', { version: offered.version, size: formatBytes(offered.size, lang) });
  else if (s.lastCheck === 'failed') status = t('updates.settings.status.failed', { why: t(failureKey(s.checkFailure ?? 'handover')) });
  else if (s.lastCheck === 'up_to_date') status = t('updates.settings.status.up_to_date');
  else if (s.lastCheck === 'unconfigured') status = t('updates.settings.status.unconfigured');
  else status = t('updates.settings.status.never');

  const busy = s.checking || s.phase === 'downloading' || s.phase === 'installing';
  const checkedAt = s.checkedAt !== null ? formatDateTime(s.checkedAt, CHECKED_AT, lang) : null;
  return (
    <div className="settings-sections" data-testid="updates-section">
      <h2>{t('updates.settings.title')}</h2>
      <p data-testid="updates-current">{current ? t('updates.settings.current', { version: current }) : t('updates.settings.current_unknown')}</p>
      <p role="status" data-testid="updates-status">
        {status}
      </p>
      {s.failure !== null ? (
        <p className="field-error" data-testid="updates-failure" data-key={failureKey(s.failure)}>
          {t(failureKey(s.failure))} {t('updates.banner.error_kept')}
        </p>
      ) : null}
      {checkedAt ? <p className="field-hint">{t('updates.settings.checked_at', { date: checkedAt, time: checkedAt })}</p> : null}
      <div className="settings-actions">
        <Button variant="secondary" disabled={busy} onClick={() => void updates.check()} data-testid="updates-check">
          {t('updates.settings.check_now')}
        </Button>
        {offered ? (
          <Button disabled={call} onClick={() => void updates.install()} data-testid="updates-install">
            {t(s.phase === 'ready' ? 'updates.banner.restart' : 'updates.settings.install')}
          </Button>
        ) : null}
      </div>
      {offered && call ? <p className="field-hint">{t('updates.settings.wait_call')}</p> : null}
      {offered ? (
        <section className="settings-group-box">
          <h3>{t('updates.settings.notes', { version: offered.version })}</h3>
          <NotesText notes={offered.notes} testId="updates-notes" />
        </section>
      ) : null}
      <Check pref="autoInstallUpdates" label={t('updates.settings.auto.label')} testId="updates-auto" />
      <p className="field-hint">{t('updates.settings.auto.hint')}</p>
      <p className="field-hint">{t('updates.settings.privacy')}</p>
    </div>
  );
}
