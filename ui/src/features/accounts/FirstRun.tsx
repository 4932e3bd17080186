import { useEffect, useState } from 'react';
import { useT } from '../../i18n/useT';
import { Button } from '../../ui/controls';
import { useStore } from '../../app/observable';
import { appStore } from '../../app/store';
import { classifyLink, fillHomePin, type LinkClass } from './links';
import { Banner, Field, shownError, useStreamer, type FieldError } from './shared';
import { ImportBlock } from './ProfileActions';
import type { SignupTarget } from './SignupForm';

export type Note = 'needs_signup' | 'invalid' | null;

export function FirstRun({ onSignup, onLogin, note, onClearNote }: { onSignup: (t: SignupTarget) => void; onLogin: () => void; note: Note; onClearNote: () => void }) {
  const t = useT();
  const home = useStore(appStore, (s) => s.home);
  const streamer = useStreamer();
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<FieldError | null>(note === 'invalid' ? { key: 'accounts.first-run.invalid' } : null);
  const [needsSignup, setNeedsSignup] = useState(note === 'needs_signup');
  // a note handed over while the view is already shown (a deep link)
  useEffect(() => {
    if (note === 'needs_signup') setNeedsSignup(true);
    else if (note === 'invalid') setError({ key: 'accounts.first-run.invalid' });
  }, [note]);

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    if (busy) return;
    if (text.trim() === '') {
      setError({ key: 'accounts.first-run.empty' });
      return;
    }
    setBusy(true);
    let c: LinkClass;
    try {
      c = await classifyLink(text, false);
    } finally {
      setBusy(false);
    }
    if (c.kind === 'signup') onSignup({ host: fillHomePin(c.host, home), code: c.code, invite: c.invite });
    else if (c.kind === 'needs_signup') setNeedsSignup(true);
    else if (c.kind === 'invalid') setError({ key: 'accounts.first-run.invalid' });
    else if (c.kind === 'error') setError(shownError(c.error));
  };

  return (
    <form className="card auth-card" data-testid="first-run" onSubmit={submit} noValidate>
      <h1 className="card-title">{t('accounts.first-run.title')}</h1>
      <p>{t('accounts.first-run.subtitle')}</p>
      {needsSignup ? (
        <Banner tone="warn" title={t('accounts.first-run.needs-signup.title')} testId="needs-signup">
          {t('accounts.first-run.needs-signup.body')}
        </Banner>
      ) : null}
      <Field label={t('accounts.first-run.link')} hint={t('accounts.first-run.hint')} error={error ? t(error.key, error.vars) : null}>
        {({ id, describedBy, invalid }) => (
          <input
            id={id}
            className={`input${streamer ? ' masked' : ''}`}
            data-masked={streamer || undefined}
            value={text}
            placeholder={t('accounts.first-run.placeholder')}
            readOnly={busy}
            spellCheck={false}
            autoFocus
            aria-describedby={describedBy}
            aria-invalid={invalid || undefined}
            data-testid="first-run-link"
            onChange={(e) => {
              setText(e.target.value);
              setError(null);
              setNeedsSignup(false);
              onClearNote();
            }}
          />
        )}
      </Field>
      <Button type="submit" block disabled={busy}>
        {t(busy ? 'accounts.first-run.busy' : 'accounts.first-run.submit')}
      </Button>
      <p className="auth-alt">
        {t('accounts.first-run.have-account')}{' '}
        <button type="button" className="link-button" onClick={onLogin} data-testid="to-login">
          {t('accounts.first-run.login')}
        </button>
      </p>
      <ImportBlock />
    </form>
  );
}
