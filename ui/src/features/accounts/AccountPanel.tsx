// The "My account" settings panel.
import { useEffect, useState } from 'react';
import { useT } from '../../i18n/useT';
import { useStore } from '../../app/observable';
import { appStore, closeSettings } from '../../app/store';
import { coreCall, errorOf } from '../../bridge/core';
import { loadStatus } from '../../bridge/status';
import { Button } from '../../ui/controls';
import { Dialog } from '../../ui/Dialog';
import { MASKED_HANDLE, userName } from './handles';
import { PasswordField } from './PasswordField';
import { ForgetButton } from './ProfileActions';
import { Banner, shownError, useStreamer, type FieldError } from './shared';
import { PASSWORD_MIN } from './strength';
import { setUnsaved } from './unsaved';

const REVEAL_MS = 10_000;

function HandleBox() {
  const t = useT();
  const handle = useStore(appStore, (s) => s.session?.handle ?? '');
  const streamer = useStreamer();
  const [revealed, setRevealed] = useState(false);
  useEffect(() => {
    if (!revealed) return;
    const id = setTimeout(() => setRevealed(false), REVEAL_MS);
    return () => clearTimeout(id);
  }, [revealed]);
  const masked = streamer && !revealed;
  return (
    <div className="settings-box">
      <span className="field-label">{t('accounts.settings.handle')}</span>
      <span className="selectable" data-testid="settings-handle">
        {masked ? MASKED_HANDLE : `@${userName(handle)}`}
      </span>
      {streamer ? (
        <Button variant="quiet" size="sm" onClick={() => setRevealed((r) => !r)}>
          {t(revealed ? 'accounts.settings.handle-hide' : 'accounts.settings.handle-reveal')}
        </Button>
      ) : null}
      <p className="field-hint">{t('accounts.settings.handle-permanent-nav')}</p>
    </div>
  );
}

type Which = 'old' | 'new' | 'form';

function PasswordChange() {
  const t = useT();
  const handle = useStore(appStore, (s) => s.session?.handle ?? null);
  const [oldPw, setOld] = useState('');
  const [newPw, setNew] = useState('');
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  const [error, setError] = useState<{ field: Which; error: FieldError } | null>(null);
  const errorFor = (w: Which) => (error?.field === w ? t(error.error.key, error.error.vars) : null);
  const same = newPw !== '' && newPw === oldPw;

  const submit = async () => {
    if (busy) return;
    if (oldPw === '') return setError({ field: 'old', error: { key: 'accounts.password-change.old-empty' } });
    if ([...newPw].length < PASSWORD_MIN) return setError({ field: 'new', error: { key: 'accounts.signup.password-short' } });
    if (same) return setError({ field: 'new', error: { key: 'accounts.password-change.same' } });
    setBusy(true);
    try {
      await coreCall({ op: 'account.change_password', old_password: oldPw, new_password: newPw });
      setOld('');
      setNew('');
      setError(null);
      setDone(true);
    } catch (e) {
      const fe = shownError(errorOf(e));
      setError({ field: fe.key === 'errors.server.invalid_credentials' ? 'old' : 'form', error: fe });
    } finally {
      setBusy(false);
    }
  };

  const dirty = oldPw !== '' || newPw !== '';
  useEffect(() => {
    setUnsaved('accounts-password', dirty ? { reset: () => { setOld(''); setNew(''); setError(null); }, save: submit } : null);
  });
  useEffect(() => () => setUnsaved('accounts-password', null), []);

  const edited = (w: Which) => {
    setDone(false);
    if (error && (error.field === w || error.field === 'form')) setError(null);
  };

  return (
    <form
      className="settings-form"
      data-testid="password-change"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
      noValidate
    >
      <PasswordField label={t('accounts.password-change.old')} value={oldPw} onChange={(v) => { setOld(v); edited('old'); }} toggleLabel="accounts.password.show-current" busy={busy} testId="password-old" error={errorFor('old')} />
      <PasswordField
        label={t('accounts.password-change.new')}
        value={newPw}
        onChange={(v) => { setNew(v); edited('new'); }}
        isNew
        handle={handle}
        toggleLabel="accounts.password.show-new"
        busy={busy}
        testId="password-new"
        error={errorFor('new') ?? (same ? t('accounts.password-change.same') : null)}
        ruleIsError={error?.field === 'new' && error.error.key === 'accounts.signup.password-short'}
      />
      <p className="field-hint">{t('accounts.password-change.others')}</p>
      {error?.field === 'form' ? <p className="field-error" role="alert">{t(error.error.key)}</p> : null}
      {done ? <p role="status" data-testid="password-done">{t('accounts.password-change.done')}</p> : null}
      <Button type="submit" disabled={busy} data-testid="password-submit">
        {t(busy ? 'accounts.password-change.busy' : 'accounts.password-change.submit')}
      </Button>
    </form>
  );
}

function LogoutButton({ all }: { all: boolean }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<FieldError | null>(null);
  const label = all ? 'accounts.settings.logout-all' : 'accounts.settings.logout';
  const close = busy ? undefined : () => setOpen(false);
  return (
    <>
      <Button variant="secondary" onClick={() => { setError(null); setOpen(true); }} data-testid={all ? 'logout-all' : 'logout'}>
        {t(label)}
      </Button>
      {open ? (
        <Dialog
          title={t(all ? 'accounts.logout.all-title' : 'accounts.logout.title')}
          tone="danger"
          testId="logout-dialog"
          onClose={close}
          footer={
            <>
              <Button variant="secondary" data-dialog-cancel disabled={busy} onClick={close}>
                {t('app.cancel')}
              </Button>
              <Button
                variant="danger"
                disabled={busy}
                data-testid="logout-confirm"
                onClick={async () => {
                  setBusy(true);
                  try {
                    await coreCall({ op: 'account.logout', all });
                    closeSettings();
                    await loadStatus();
                  } catch (e) {
                    setError(shownError(errorOf(e)));
                    setBusy(false);
                  }
                }}
              >
                {t(busy ? 'accounts.logout.busy' : label)}
              </Button>
            </>
          }
        >
          <p>{t(all ? 'accounts.logout.all-body' : 'accounts.logout.body')}</p>
          {error ? <p className="field-error" role="alert">{t(error.key)}</p> : null}
        </Dialog>
      ) : null}
    </>
  );
}

export function AccountPanel() {
  const t = useT();
  const hasSession = useStore(appStore, (s) => s.session !== null);
  return (
    <div className="settings-sections" data-testid="account-panel">
      <h2>{t('accounts.settings.title')}</h2>
      <HandleBox />
      <section>
        <h3>{t('accounts.password-change.title')}</h3>
        <PasswordChange />
      </section>
      {hasSession ? (
        <section>
          <h3>{t('accounts.devices.title')}</h3>
          <p className="field-hint">{t('accounts.devices.hint')}</p>
          <ul aria-label={t('accounts.devices.list_label')} className="device-list">
            <li>
              <span>{t('accounts.devices.this')}</span> <span className="field-hint">{t('accounts.devices.state')}</span>
            </li>
          </ul>
          <p className="field-hint">{t('accounts.devices.one_only')}</p>
        </section>
      ) : null}
      <section>
        <h3>{t('accounts.settings.sessions')}</h3>
        <div className="auth-actions">
          <LogoutButton all={false} />
          <LogoutButton all />
        </div>
        <p className="field-hint">{t('accounts.settings.logout-hint')}</p>
      </section>
      <section>
        <h3>{t('accounts.settings.data')}</h3>
        <Banner tone="danger" title={t('accounts.forget.title')}>
          {t('accounts.forget.summary')}
        </Banner>
        <ForgetButton />
      </section>
    </div>
  );
}
