import { useRef, useState, type ReactNode } from 'react';
import { useLanguage, useT } from '../../i18n/useT';
import { Button, TextInput } from '../../ui/controls';
import { Dialog } from '../../ui/Dialog';
import { useStore } from '../../app/observable';
import { appStore } from '../../app/store';
import { coreCall, errorKey, errorOf, recordErrorKey, type CoreError } from '../../bridge/core';
import { loadStatus } from '../../bridge/status';
import type { HomeInstance, HostRef } from '../../bridge/types';
import { hasKey } from '../../i18n/i18n';
import { MASKED_HANDLE, readLoginHandle, userName, type LoginHandleProblem } from './handles';
import { deviceDate, fillHomePin, parseLink, resetLinkText } from './links';
import { PASSWORD_MIN } from './strength';
import { PasswordField } from './PasswordField';
import { Field, FormError, MaskedField, useStreamer, type FieldError } from './shared';
import { OtherProfileButton } from './ProfileActions';

export const EXAMPLE_HANDLE = 'marie@example.org';

// A failure where the home instance is involved reads in its own words.
export function loginErrorKey(error: CoreError, home: HomeInstance | null, homeInvolved: boolean): FieldError {
  if (homeInvolved && home) {
    if (error.code === 'network' || error.code === 'timeout') return { key: 'accounts.login.unreachable', vars: { name: home.label } };
    if (error.code === 'tls_untrusted' || error.code === 'pin_mismatch') return { key: 'accounts.login.untrusted', vars: { name: home.label } };
    if (error.code === 'server' && error.server === 'invalid_credentials') return { key: 'accounts.login.wrong-home' };
  }
  const k = errorKey(error);
  return { key: hasKey(k) ? k : 'errors.generic' };
}

function handleProblemText(p: LoginHandleProblem, homeMode: boolean): FieldError {
  if (homeMode) return { key: p === 'empty' ? 'accounts.login.username-empty' : 'accounts.login.username-invalid' };
  switch (p) {
    case 'needs-instance':
      return { key: 'accounts.login.handle-needs-instance', vars: { example: EXAMPLE_HANDLE } };
    case 'port':
      return { key: 'accounts.login.handle-port' };
    case 'empty':
      return { key: 'accounts.login.handle-empty' };
    case 'invalid':
      return { key: 'accounts.login.handle-invalid' };
  }
}

type Field3 = 'handle' | 'password' | 'link' | 'code' | 'form';

export interface LoginProps {
  boundHandle?: string | null;
  boundOrigin?: string | null;
  onBack?: () => void;
  extraActions?: ReactNode;
}

interface DeviceQuestion {
  device: string;
  createdAt: unknown;
  request: Record<string, unknown>;
}

export function LoginForm({ boundHandle = null, boundOrigin = null, onBack, extraActions }: LoginProps) {
  const t = useT();
  const lang = useLanguage();
  const home = useStore(appStore, (s) => s.home);
  const streamer = useStreamer();
  const [other, setOther] = useState(false);
  const [resetting, setResetting] = useState(false);
  const [handle, setHandle] = useState('');
  const [password, setPassword] = useState('');
  const [link, setLink] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<{ field: Field3; error: FieldError } | null>(null);
  const [question, setQuestion] = useState<DeviceQuestion | null>(null);
  const handleRef = useRef<HTMLInputElement>(null);
  const passwordRef = useRef<HTMLInputElement>(null);
  const linkRef = useRef<HTMLInputElement>(null);

  const bound = boundHandle !== null;
  const homeMode = !bound && home !== null && !other;
  const homeInvolved = homeMode || (bound && home !== null && boundOrigin === home.host.origin);

  if (resetting) return <ResetForm boundHandle={boundHandle} boundOrigin={boundOrigin} homeMode={homeMode} onBack={() => setResetting(false)} />;

  const fail = (field: Field3, e: FieldError) => {
    recordErrorKey(e.key);
    setError({ field, error: e });
    ({ handle: handleRef, password: passwordRef, link: linkRef } as Record<string, React.RefObject<HTMLInputElement | null>>)[field]?.current?.focus();
  };
  const errorFor = (f: Field3) => (error?.field === f ? t(error.error.key, error.error.vars) : null);

  const send = async (request: Record<string, unknown>) => {
    setBusy(true);
    try {
      const answer = await coreCall<{ kind?: string; device_name?: string; created_at?: unknown }>({ op: 'account.login', ...request });
      if (answer && typeof answer === 'object' && answer.kind === 'device_exists') {
        setQuestion({ device: typeof answer.device_name === 'string' ? answer.device_name : '', createdAt: answer.created_at, request });
      } else {
        setQuestion(null);
        setPassword('');
        await loadStatus();
      }
    } catch (e) {
      setQuestion(null);
      fail('form', loginErrorKey(errorOf(e), home, homeInvolved));
    } finally {
      setBusy(false);
    }
  };

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setError(null);
    let request: Record<string, unknown>;
    if (bound) {
      if (password === '') return fail('password', { key: 'accounts.login.password-empty' });
      request = { handle: boundHandle, password, replace_device: false };
    } else {
      const read = readLoginHandle(handle, home, homeMode);
      if (!read.ok) return fail('handle', handleProblemText(read.problem, homeMode));
      if (password === '') return fail('password', { key: 'accounts.login.password-empty' });
      let host: HostRef | null = read.host;
      if (!homeMode && link.trim() !== '') {
        setBusy(true);
        try {
          const parsed = await parseLink(link.trim());
          const instance = read.handle.slice(read.handle.indexOf('@') + 1).split(':')[0]!.toLowerCase();
          if (parsed.host.host.toLowerCase() !== instance) {
            setBusy(false);
            return fail('link', { key: 'accounts.login.link-other-instance' });
          }
          host = fillHomePin(parsed.host, home);
        } catch (err) {
          setBusy(false);
          const ce = errorOf(err);
          return fail('link', ce.code === 'link_invalid' ? { key: 'accounts.login.link-invalid' } : loginErrorKey(ce, home, false));
        }
      }
      request = { handle: read.handle, password, replace_device: false, ...(host ? { host } : {}) };
    }
    await send(request);
  };

  const shownBound = bound ? (streamer ? MASKED_HANDLE : `@${userName(boundHandle!)}`) : '';
  const liveNeedsInstance = !bound && !homeMode && handle.trim() !== '' && !handle.trim().replace(/^@/, '').includes('@');

  return (
    <>
      <form className="card auth-card" data-testid="login-form" data-mode={bound ? 'bound' : homeMode ? 'home' : 'other'} onSubmit={submit} noValidate>
        <h1 className="card-title">{t(bound ? 'accounts.login.title-back' : 'accounts.login.title')}</h1>
        <p>{bound ? t('accounts.login.subtitle-bound') : homeMode ? t('accounts.login.subtitle-home', { name: home!.label }) : t('accounts.login.subtitle-fresh')}</p>
        {bound ? (
          <Field label={t('accounts.login.handle')} hint={t('accounts.login.bound-hint')}>
            {({ id, describedBy }) => <TextInput id={id} value={shownBound} readOnly aria-describedby={describedBy} data-testid="login-handle" />}
          </Field>
        ) : (
          <Field
            label={t(homeMode ? 'accounts.login.username' : 'accounts.login.handle')}
            hint={homeMode ? t('accounts.login.username-hint') : liveNeedsInstance ? t('accounts.login.handle-needs-instance', { example: EXAMPLE_HANDLE }) : undefined}
            error={errorFor('handle')}
          >
            {({ id, describedBy, invalid }) => (
              <TextInput
                id={id}
                ref={handleRef}
                value={handle}
                readOnly={busy}
                autoFocus
                spellCheck={false}
                autoCapitalize="off"
                autoComplete="username"
                placeholder={homeMode ? undefined : t('accounts.login.handle-placeholder')}
                aria-describedby={describedBy}
                aria-invalid={invalid || undefined}
                data-testid="login-handle"
                onChange={(e) => {
                  setHandle(e.target.value);
                  setError(null);
                }}
              />
            )}
          </Field>
        )}
        <PasswordField
          label={t('accounts.login.password')}
          value={password}
          onChange={(v) => {
            setPassword(v);
            setError(null);
          }}
          busy={busy}
          testId="login-password"
          error={errorFor('password')}
          inputRef={passwordRef}
          autoFocus={bound}
        />
        {!bound && !homeMode ? (
          <MaskedField
            label={t('accounts.login.link')}
            hint={t('accounts.login.link-hint')}
            error={errorFor('link')}
            value={link}
            inputRef={linkRef}
            busy={busy}
            testId="login-link"
            onChange={(v) => {
              setLink(v);
              setError(null);
            }}
          />
        ) : null}
        <FormError error={error?.field === 'form' ? error.error : null} />
        <Button type="submit" block disabled={busy} data-testid="login-submit">
          {t(busy ? 'accounts.login.busy' : 'accounts.login.submit')}
        </Button>
        <div className="auth-actions">
          {(bound && boundOrigin) || homeMode ? (
            <button type="button" className="link-button" onClick={() => setResetting(true)} data-testid="open-reset">
              {t('accounts.reset.open')}
            </button>
          ) : null}
          {!bound && home ? (
            <button
              type="button"
              className="link-button"
              onClick={() => {
                setOther((o) => !o);
                setError(null);
              }}
              data-testid="other-server"
            >
              {other ? t('accounts.login.back-home', { name: home.label }) : t('accounts.login.other-server')}
            </button>
          ) : null}
          {bound ? <OtherProfileButton /> : null}
          {extraActions}
          {onBack ? (
            <button type="button" className="link-button" onClick={onBack}>
              {t('accounts.back')}
            </button>
          ) : null}
        </div>
      </form>
      {question ? (
        <Dialog
          title={t('accounts.device-exists.title')}
          tone="danger"
          testId="device-exists-dialog"
          onClose={
            busy
              ? undefined
              : () => {
                  setQuestion(null);
                  setPassword('');
                }
          }
          footer={
            <>
              <Button
                variant="secondary"
                data-dialog-cancel
                disabled={busy}
                onClick={() => {
                  setQuestion(null);
                  setPassword('');
                }}
              >
                {t('accounts.device-exists.cancel')}
              </Button>
              <Button variant="danger" disabled={busy} onClick={() => void send({ ...question.request, replace_device: true })} data-testid="device-exists-confirm">
                {t('accounts.device-exists.confirm')}
              </Button>
            </>
          }
        >
          <p data-testid="device-exists-body">{t('accounts.device-exists.body', { device: question.device || t('accounts.device-exists.unnamed'), date: deviceDate(question.createdAt, lang) })}</p>
          <p>{t('accounts.device-exists.consequence')}</p>
          <p className="field-hint">{t('accounts.device-exists.cancel-note')}</p>
        </Dialog>
      ) : null}
    </>
  );
}

function ResetForm({ boundHandle, boundOrigin, homeMode, onBack }: { boundHandle: string | null; boundOrigin: string | null; homeMode: boolean; onBack: () => void }) {
  const t = useT();
  const home = useStore(appStore, (s) => s.home);
  const [name, setName] = useState('');
  const [code, setCode] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<{ field: Field3 | 'name'; error: FieldError } | null>(null);
  const nameRef = useRef<HTMLInputElement>(null);
  const codeRef = useRef<HTMLInputElement>(null);
  const passwordRef = useRef<HTMLInputElement>(null);
  const user = boundHandle ? userName(boundHandle) : name.trim().toLowerCase().replace(/^@/, '');

  const fail = (field: 'name' | 'code' | 'password' | 'form', e: FieldError) => {
    recordErrorKey(e.key);
    setError({ field, error: e });
    ({ name: nameRef, code: codeRef, password: passwordRef } as Record<string, React.RefObject<HTMLInputElement | null>>)[field]?.current?.focus();
  };
  const errorFor = (f: string) => (error?.field === f ? t(error.error.key, error.error.vars) : null);

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    if (busy) return;
    let username = user;
    if (homeMode) {
      if (name.trim() === '') return fail('name', { key: 'accounts.login.username-empty' });
      const read = readLoginHandle(name, home, true);
      if (!read.ok) return fail('name', { key: 'accounts.login.username-invalid' });
      username = userName(read.handle);
    }
    if (code.trim() === '') return fail('code', { key: 'accounts.reset.code-empty' });
    if ([...password].length < PASSWORD_MIN) return fail('password', { key: 'accounts.signup.password-short' });
    const origin = boundOrigin ?? home?.host.origin ?? '';
    setBusy(true);
    setError(null);
    try {
      let parsed;
      try {
        parsed = await parseLink(resetLinkText(code, origin));
      } catch (err) {
        const ce = errorOf(err);
        if (ce.code === 'link_invalid') return fail('code', { key: 'accounts.reset.invalid' });
        return fail('form', loginErrorKey(ce, home, homeMode));
      }
      if (parsed.kind.kind !== 'signup') return fail('code', { key: 'accounts.reset.invalid' });
      if (origin && parsed.host.origin !== origin) {
        return fail('code', homeMode && home ? { key: 'accounts.reset.other-instance-home', vars: { name: home.label } } : { key: 'accounts.reset.other-instance' });
      }
      const host = fillHomePin(parsed.host, home);
      try {
        await coreCall({ op: 'account.register', host, code: String(parsed.kind.code ?? ''), handle: username, password });
      } catch (err) {
        const fe = loginErrorKey(errorOf(err), home, homeMode);
        return fail(fe.key === 'errors.server.invalid_reg_code' ? 'code' : 'form', fe);
      }
      setPassword('');
      await loadStatus();
    } finally {
      setBusy(false);
    }
  };

  return (
    <form className="card auth-card" data-testid="reset-form" onSubmit={submit} noValidate>
      <h1 className="card-title">{t('accounts.reset.title')}</h1>
      <p>{homeMode && home ? t('accounts.reset.subtitle-home', { name: home.label }) : t('accounts.reset.subtitle')}</p>
      {homeMode ? (
        <Field label={t('accounts.login.username')} error={errorFor('name')}>
          {({ id, describedBy, invalid }) => (
            <TextInput id={id} ref={nameRef} value={name} autoFocus readOnly={busy} spellCheck={false} aria-describedby={describedBy} aria-invalid={invalid || undefined} data-testid="reset-username" onChange={(e) => { setName(e.target.value); setError(null); }} />
          )}
        </Field>
      ) : null}
      <MaskedField
        label={t('accounts.reset.code')}
        error={errorFor('code')}
        value={code}
        inputRef={codeRef}
        autoFocus={!homeMode}
        busy={busy}
        testId="reset-code"
        onChange={(v) => {
          setCode(v);
          setError(null);
        }}
      />
      <PasswordField label={t('accounts.reset.new-password')} value={password} onChange={(v) => { setPassword(v); setError(null); }} isNew handle={user} busy={busy} testId="reset-password" error={errorFor('password')} inputRef={passwordRef} />
      <FormError error={error?.field === 'form' ? error.error : null} />
      <Button type="submit" block disabled={busy} data-testid="reset-submit">
        {t(busy ? 'accounts.reset.busy' : 'accounts.reset.submit')}
      </Button>
      <button type="button" className="link-button" onClick={onBack}>
        {t('accounts.back')}
      </button>
    </form>
  );
}

