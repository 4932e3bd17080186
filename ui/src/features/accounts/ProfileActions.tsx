// The profile actions of the sign-in page and the settings: another profile,
// delete this profile's data, bring over an older folder.
import { useState } from 'react';
import { useT, useLanguage } from '../../i18n/useT';
import { Dialog } from '../../ui/Dialog';
import { Button } from '../../ui/controls';
import { coreCall, errorOf } from '../../bridge/core';
import { importOldFolder, insideShell } from '../../bridge/ipc';
import { storageRemove, accountKey } from '../../bridge/storage';
import { appStore, applyStatus, setForgetting } from '../../app/store';
import type { AppStatus } from '../../bridge/types';
import { shownError, type FieldError } from './shared';

export function OtherProfileButton() {
  const t = useT();
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<FieldError | null>(null);
  const close = busy ? undefined : () => setOpen(false);
  return (
    <>
      <button type="button" className="link-button" onClick={() => { setError(null); setOpen(true); }}>
        {t('accounts.profile.other')}
      </button>
      {open ? (
        <Dialog
          title={t('accounts.profile.other')}
          testId="other-profile-dialog"
          onClose={close}
          footer={
            <>
              <Button variant="secondary" data-dialog-cancel disabled={busy} onClick={close}>
                {t('app.cancel')}
              </Button>
              <Button
                disabled={busy}
                onClick={async () => {
                  setBusy(true);
                  setError(null);
                  try {
                    await coreCall({ op: 'profile.new' });
                    // the shell restarts into the new profile
                  } catch (e) {
                    setError(shownError(errorOf(e)));
                    setBusy(false);
                  }
                }}
              >
                {t(busy ? 'accounts.profile.restarting' : 'accounts.profile.other-confirm')}
              </Button>
            </>
          }
        >
          <p>{t('accounts.profile.other-body')}</p>
          {error ? <p className="field-error" role="alert">{t(error.key, error.vars)}</p> : null}
        </Dialog>
      ) : null}
    </>
  );
}

type ForgetState = { phase: 'idle' } | { phase: 'busy' } | { phase: 'done'; key: string } | { phase: 'failed'; error: FieldError };

export function ForgetButton({ olderCopy = false }: { olderCopy?: boolean }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const [state, setState] = useState<ForgetState>({ phase: 'idle' });
  const locked = state.phase === 'busy' || state.phase === 'done';
  const close = locked ? undefined : () => setOpen(false);
  const confirm = async () => {
    setState({ phase: 'busy' });
    // the session whose local store goes, taken before the profile changes
    const session = appStore.get().session;
    setForgetting(true);
    try {
      const revoked = await coreCall<boolean>({ op: 'profile.forget' });
      if (session?.origin && session.account_id) storageRemove(accountKey(session.origin, session.account_id));
      setState({ phase: 'done', key: olderCopy ? 'accounts.forget.done-older-copy' : revoked === true ? 'accounts.forget.done' : 'accounts.forget.done-offline' });
    } catch (e) {
      setForgetting(false);
      setState({ phase: 'failed', error: shownError(errorOf(e)) });
      // the run may have ended the session before it failed
      await coreCall<AppStatus>({ op: 'app.status' }).then(applyStatus, () => undefined);
    }
  };
  return (
    <>
      <Button variant="danger" onClick={() => { setState({ phase: 'idle' }); setOpen(true); }} data-testid="forget-button">
        {t('accounts.forget.button')}
      </Button>
      {open ? (
        <Dialog
          title={t('accounts.forget.title')}
          tone="danger"
          testId="forget-dialog"
          onClose={close}
          footer={
            state.phase === 'done' ? undefined : (
              <>
                <Button variant="secondary" data-dialog-cancel disabled={locked} onClick={close}>
                  {t('app.cancel')}
                </Button>
                <Button variant="danger" disabled={locked} onClick={confirm} data-testid="forget-confirm">
                  {t(state.phase === 'busy' ? 'accounts.forget.busy' : olderCopy ? 'accounts.forget.confirm-older-copy' : 'accounts.forget.confirm')}
                </Button>
              </>
            )
          }
        >
          {state.phase === 'done' ? (
            <p role="status" data-testid="forget-done" data-key={state.key}>
              {t(state.key)}
            </p>
          ) : olderCopy ? (
            <p>{t('accounts.forget.body-older-copy')}</p>
          ) : (
            <>
              <p>{t('accounts.forget.body')}</p>
              <p>{t('accounts.forget.stays')}</p>
              <p className="field-warn">{t('accounts.forget.offline-warning')}</p>
            </>
          )}
          {state.phase === 'failed' ? <p className="field-error" role="alert">{t(state.error.key)}</p> : null}
        </Dialog>
      ) : null}
    </>
  );
}

const IMPORT_CODES = new Set(['not_fresh', 'not_a_folder', 'not_brindle', 'maybe_parent', 'symlink', 'too_big', 'unreadable', 'old_running', 'same_folder', 'already_here', 'other_pc', 'damaged', 'older_copy', 'copy_failed', 'keystore', 'internal', 'unavailable']);

export function importErrorKey(code: string): string {
  return `importOld.error.${IMPORT_CODES.has(code) ? code : 'internal'}`;
}

export function ImportBlock() {
  const t = useT();
  const lang = useLanguage();
  const [state, setState] = useState<{ phase: 'idle' | 'busy' | 'restarting' } | { phase: 'failed'; key: string }>({ phase: 'idle' });
  if (!insideShell()) return null;
  return (
    <div className="import-block" data-testid="import-block">
      <Button
        variant="quiet"
        disabled={state.phase === 'busy' || state.phase === 'restarting'}
        onClick={async () => {
          setState({ phase: 'busy' });
          const r = await importOldFolder(lang);
          if (r.outcome === 'cancelled') setState({ phase: 'idle' });
          else if (r.outcome === 'restarting') setState({ phase: 'restarting' });
          else setState({ phase: 'failed', key: importErrorKey(r.code) });
        }}
      >
        {t('importOld.button')}
      </Button>
      <p className="field-hint">{t('importOld.hint')}</p>
      {state.phase === 'busy' ? <p role="status">{t('importOld.busy')}</p> : null}
      {state.phase === 'restarting' ? <p role="status">{t('importOld.done')}</p> : null}
      {state.phase === 'failed' ? (
        <p className="field-error" role="alert" data-key={state.key}>
          {t(state.key)}
        </p>
      ) : null}
    </div>
  );
}
