import { useRef, useState } from 'react';
import { useT } from '../../i18n/useT';
import { Button, TextInput } from '../../ui/controls';
import { showToast } from '../../ui/toasts';
import { useStore } from '../../app/observable';
import { appStore, applyCoreEvent, setPendingInvite } from '../../app/store';
import { coreCall, errorKey, errorOf, recordErrorKey } from '../../bridge/core';
import { loadStatus } from '../../bridge/status';
import type { HostRef, Profile } from '../../bridge/types';
import { hasKey } from '../../i18n/i18n';
import { capitalise, codePoints, handleProblem, normaliseHandle } from './handles';
import { inviteLink } from './links';
import { PASSWORD_MIN } from './strength';
import { PasswordField } from './PasswordField';
import { Banner, Field, FormError, MaskedField, type FieldError } from './shared';

export interface SignupTarget {
  host: HostRef;
  code: string;
  invite: string | null;
}

type FieldName = 'handle' | 'display' | 'password' | 'code' | 'form';

export const DISPLAY_MAX = 32;
const DISPLAY_COUNTER_FROM = 29;
const NAME_FAILED_TOAST_MS = 10_000;

export function SignupForm({ target, onBack }: { target: SignupTarget; onBack: () => void }) {
  const t = useT();
  const home = useStore(appStore, (s) => s.home);
  const [handle, setHandle] = useState('');
  const [display, setDisplay] = useState('');
  const [displayEdited, setDisplayEdited] = useState(false);
  const [password, setPassword] = useState('');
  const [code, setCode] = useState(target.code);
  const [error, setError] = useState<{ field: FieldName; error: FieldError } | null>(null);
  const [busy, setBusy] = useState(false);
  const refs = { handle: useRef<HTMLInputElement>(null), display: useRef<HTMLInputElement>(null), password: useRef<HTMLInputElement>(null), code: useRef<HTMLInputElement>(null) };

  const norm = normaliseHandle(handle);
  const problem = handle === '' ? null : handleProblem(handle);
  const shownDisplay = displayEdited ? display : capitalise(norm);
  const displayLen = codePoints(shownDisplay.trim());

  const fail = (field: FieldName, e: FieldError) => {
    setError({ field, error: e });
    if (field !== 'form') refs[field].current?.focus();
  };
  const edited = (field: FieldName) => {
    if (error && (error.field === field || error.field === 'form')) setError(null);
  };
  const errorFor = (field: FieldName) => (error?.field === field ? t(error.error.key, error.error.vars) : null);

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    if (busy) return;
    const p = handleProblem(handle);
    if (p) return fail('handle', { key: `accounts.handle.${p}`, vars: { min: 2, max: 32 } });
    if (displayLen > DISPLAY_MAX) return fail('display', { key: 'accounts.signup.display-name-long', vars: { max: DISPLAY_MAX } });
    if (codePoints(password) < PASSWORD_MIN) return fail('password', { key: 'accounts.signup.password-short' });
    if (code.trim() === '') return fail('code', { key: 'accounts.signup.code-empty' });
    setBusy(true);
    setError(null);
    try {
      await coreCall({ op: 'account.register', host: target.host, code: code.trim(), handle: norm, password });
    } catch (err) {
      const k = errorKey(errorOf(err));
      const key = hasKey(k) ? k : 'errors.generic';
      recordErrorKey(key);
      setBusy(false);
      if (key === 'errors.server.invalid_reg_code') return fail('code', { key });
      if (key === 'errors.server.handle_taken' || key === 'errors.server.handle_invalid') return fail('handle', { key });
      return fail('form', { key });
    }
    if (target.invite) setPendingInvite(inviteLink(target.host, target.invite));
    setPassword('');
    const name = shownDisplay.trim();
    if (name !== '') {
      try {
        const profile = await coreCall<Profile>({ op: 'profile.update', display_name: name, description_md: '' });
        applyCoreEvent({ type: 'profile.updated', profile });
      } catch (err) {
        const k = errorKey(errorOf(err));
        recordErrorKey(hasKey(k) ? k : 'errors.generic');
        showToast('accounts.signup.display-name-failed', { tone: 'warn', timeoutMs: NAME_FAILED_TOAST_MS });
      }
    }
    await loadStatus();
    setBusy(false);
  };

  return (
    <form className="card auth-card" data-testid="signup-form" onSubmit={submit} noValidate>
      <h1 className="card-title">{t('accounts.signup.title')}</h1>
      <p>{t('accounts.signup.subtitle', { host: target.host.host })}</p>
      {target.host.pin ? (
        <Banner tone="ok" testId="signup-pinned">
          {t('accounts.signup.pinned')}
        </Banner>
      ) : null}
      {home && home.host.origin !== target.host.origin ? (
        <Banner tone="warn" testId="signup-not-home">
          {t('accounts.signup.not_home', { name: home.label })}
        </Banner>
      ) : null}
      <Field label={t('accounts.signup.handle')} error={errorFor('handle') ?? (problem ? t(`accounts.handle.${problem}`, { min: 2, max: 32 }) : null)}>
        {({ id, describedBy, invalid }) => (
          <div className="at-input">
            <span aria-hidden="true">@</span>
            <TextInput
              id={id}
              ref={refs.handle}
              value={handle}
              readOnly={busy}
              autoFocus
              spellCheck={false}
              autoCapitalize="off"
              autoComplete="username"
              aria-describedby={describedBy}
              aria-invalid={invalid || undefined}
              data-testid="signup-handle"
              onChange={(e) => {
                setHandle(e.target.value);
                edited('handle');
              }}
            />
          </div>
        )}
      </Field>
      <p className="field-warn">{t('accounts.signup.handle-permanent', { handle: `@${norm === '' ? t('accounts.signup.handle-example') : norm}` })}</p>
      <Field
        label={t('accounts.signup.display-name')}
        hint={t('accounts.signup.display-name-hint')}
        error={errorFor('display')}
        counter={displayLen >= DISPLAY_COUNTER_FROM ? <span className={`counter${displayLen > DISPLAY_MAX ? ' over' : ''}`} data-testid="signup-display-counter">{`${displayLen}/${DISPLAY_MAX}`}</span> : null}
      >
        {({ id, describedBy, invalid }) => (
          <TextInput
            id={id}
            ref={refs.display}
            value={shownDisplay}
            readOnly={busy}
            aria-describedby={describedBy}
            aria-invalid={invalid || undefined}
            data-testid="signup-display"
            onChange={(e) => {
              setDisplay(e.target.value);
              setDisplayEdited(true);
              edited('display');
            }}
          />
        )}
      </Field>
      <PasswordField
        label={t('accounts.signup.password')}
        value={password}
        onChange={(v) => {
          setPassword(v);
          edited('password');
        }}
        isNew
        handle={norm}
        busy={busy}
        testId="signup-password"
        weakTestId="signup-weak"
        error={errorFor('password')}
        inputRef={refs.password}
      />
      <MaskedField
        label={t('accounts.signup.code')}
        hint={t('accounts.signup.code-hint')}
        error={errorFor('code')}
        value={code}
        inputRef={refs.code}
        busy={busy}
        testId="signup-code"
        onChange={(v) => {
          setCode(v);
          edited('code');
        }}
      />
      {target.invite ? <p className="field-hint">{t('accounts.signup.invite-after')}</p> : null}
      <FormError error={error?.field === 'form' ? error.error : null} />
      <Button type="submit" block disabled={busy} data-testid="signup-submit">
        {t(busy ? 'accounts.signup.busy' : 'accounts.signup.submit')}
      </Button>
      <button type="button" className="link-button" onClick={onBack}>
        {t('accounts.back')}
      </button>
    </form>
  );
}
