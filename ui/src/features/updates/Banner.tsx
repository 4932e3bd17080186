import { useEffect, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { AlertTriangle, X } from 'lucide-react';
import { useStore } from '../../app/observable';
import { appStore } from '../../app/store';
import { inCall, voicePhaseStore } from '../../app/voicePhase';
import { prefsStore, updatePrefs } from '../../bridge/prefs';
import { formatBytes } from '../../i18n/format';
import { useLanguage, useT } from '../../i18n/useT';
import { Button, IconButton } from '../../ui/controls';
import { Dialog } from '../../ui/Dialog';
import { bannerView, failureKey, resultReasonKey, shownNotes, type Notes, type UpdateResult } from './model';
import { startUpdates, updates } from './runtime';

export function NotesText({ notes, testId }: { notes: Notes; testId?: string }) {
  const t = useT();
  const lang = useLanguage();
  const shown = shownNotes(notes, lang);
  // plain text, never markdown
  if (shown.text === '') return <p className="field-hint">{t('updates.banner.notes_none')}</p>;
  return (
    <div className="update-notes selectable" lang={shown.lang} data-testid={testId} tabIndex={0}>
      {shown.text}
    </div>
  );
}

function resultLine(t: ReturnType<typeof useT>, r: UpdateResult): string {
  if (r.rolled_back) return t('updates.banner.result_rolled_back');
  if (r.reason === 'swap_incomplete') return t('updates.banner.result_swap_incomplete');
  if (r.reason === 'crashed_on_start') return t('updates.banner.result_crashed_kept');
  return t('updates.banner.error_kept');
}

export function UpdateBanner() {
  const t = useT();
  const lang = useLanguage();
  const boot = useStore(appStore, (s) => s.boot);
  const testHooks = useStore(appStore, (s) => s.testHooks);
  const s = useStore(updates.store);
  const call = useStore(voicePhaseStore, (p) => inCall(p));
  const autoOn = useStore(prefsStore, (p) => p.autoInstallUpdates);
  const [notesOpen, setNotesOpen] = useState(false);
  useEffect(() => {
    if (boot === 'ready' && !testHooks) startUpdates();
  }, [boot, testHooks]);
  const view = bannerView(s, call);
  if (!view) return null;

  const onKeyDown = (ev: ReactKeyboardEvent) => {
    if (ev.key !== 'Escape') return;
    if ((view.kind === 'available' || view.kind === 'ready') && !view.required) updates.later();
    else if (view.kind === 'error') updates.clearFailure();
    else if (view.kind === 'result') updates.ack();
    else return;
    ev.preventDefault();
    ev.stopPropagation();
  };

  let body: React.ReactNode;
  switch (view.kind) {
    case 'installing':
    case 'downloading':
      body = (
        <>
          <div className="update-text">
            <strong>{t(`updates.banner.${view.kind}`)}</strong>
            <span>{t(`updates.banner.${view.kind}_hint`)}</span>
          </div>
          <div className="update-progress" role="progressbar" aria-label={t(`updates.banner.${view.kind}`)} />
        </>
      );
      break;
    case 'result': {
      const r = view.result;
      body = (
        <>
          <div className="update-text">
            <strong>{t('updates.banner.result_fail', { to: r.to, from: r.from, why: t(resultReasonKey(r.reason)) })}</strong>
            <span>{resultLine(t, r)}</span>
          </div>
          <Button size="sm" onClick={() => updates.ack()} data-testid="update-ok">
            {t('updates.banner.ok')}
          </Button>
        </>
      );
      break;
    }
    case 'error':
      body = (
        <>
          <div className="update-text">
            <strong>{t('updates.banner.error')}</strong>
            <span data-testid="update-failure" data-key={failureKey(view.failure)}>
              {t(failureKey(view.failure))} {t('updates.banner.error_kept')}
            </span>
          </div>
          <Button size="sm" onClick={() => void updates.install()} data-testid="update-retry">
            {t('updates.banner.retry')}
          </Button>
          <IconButton size="sm" label={t('updates.banner.close')} onClick={() => updates.clearFailure()}>
            <X size={14} aria-hidden="true" />
          </IconButton>
        </>
      );
      break;
    case 'available':
    case 'ready': {
      const ready = view.kind === 'ready';
      body = (
        <>
          <div className="update-text">
            <strong>{t(view.required ? 'updates.banner.required' : ready ? 'updates.banner.ready' : 'updates.banner.available')}</strong>
            <span>{ready ? t('updates.banner.ready_hint') : t('updates.banner.version', { version: view.offer.version, size: formatBytes(view.offer.size, lang) })}</span>
            {!ready ? (
              <div className="update-extra">
                <button type="button" className="link-button" aria-expanded={notesOpen} onClick={() => setNotesOpen((o) => !o)} data-testid="update-notes-toggle">
                  {t(notesOpen ? 'updates.banner.notes_hide' : 'updates.banner.notes_show')}
                </button>
                {notesOpen ? <NotesText notes={view.offer.notes} testId="update-banner-notes" /> : null}
                {!autoOn ? (
                  <label className="check">
                    <input
                      type="checkbox"
                      data-testid="update-auto-opt-in"
                      onChange={(e) => {
                        if (!e.currentTarget.checked) return;
                        updates.optIn();
                        updatePrefs({ autoInstallUpdates: true });
                      }}
                    />
                    <span>{t('updates.banner.auto_opt_in')}</span>
                  </label>
                ) : null}
              </div>
            ) : null}
          </div>
          <Button size="sm" onClick={() => void updates.install()} data-testid="update-install">
            {t(ready ? 'updates.banner.restart' : 'updates.banner.install')}
          </Button>
          {view.required ? null : (
            <IconButton size="sm" label={t('updates.banner.later')} onClick={() => updates.later()} data-testid="update-later">
              <X size={14} aria-hidden="true" />
            </IconButton>
          )}
        </>
      );
      break;
    }
    case 'required':
      body = (
        <div className="update-text">
          <strong>
            <AlertTriangle size={14} aria-hidden="true" /> {t('updates.banner.required')}
          </strong>
          <span>{t(s.checking ? 'updates.banner.required_checking' : 'updates.banner.required_hint')}</span>
        </div>
      );
      break;
  }
  return (
    <section className="update-banner" role="region" aria-label={t('updates.banner.region')} data-testid="update-banner" data-view={view.kind} onKeyDown={onKeyDown}>
      {body}
    </section>
  );
}

export function WhatsNew() {
  const t = useT();
  const whatsNew = useStore(updates.store, (s) => s.whatsNew);
  const call = useStore(voicePhaseStore, (p) => inCall(p));
  const shown = whatsNew !== null && !call;
  // showing it acknowledges the result
  useEffect(() => {
    if (shown && updates.view.result) updates.ack();
  }, [shown]);
  if (!shown || !whatsNew) return null;
  const close = () => updates.closeWhatsNew();
  return (
    <Dialog
      title={t('updates.whatsnew.title', { version: whatsNew.version })}
      testId="whats-new"
      onClose={close}
      footer={
        <Button data-autofocus onClick={close} data-testid="whats-new-ok">
          {t('updates.whatsnew.ok')}
        </Button>
      }
    >
      <p>{t('updates.whatsnew.intro')}</p>
      {whatsNew.auto ? <p className="field-hint">{t('updates.whatsnew.auto_hint')}</p> : null}
      <div role="region" aria-label={t('updates.whatsnew.notes_label', { version: whatsNew.version })}>
        <NotesText notes={whatsNew.notes} testId="whats-new-notes" />
      </div>
    </Dialog>
  );
}
