import { useId, type ReactNode, type Ref } from 'react';
import { useStore } from '../../app/observable';
import { prefsStore, sharingScreenStore, streamerActive } from '../../bridge/prefs';
import { createStore } from '../../app/observable';
import { errorKey, recordErrorKey, type CoreError } from '../../bridge/core';
import { hasKey } from '../../i18n/i18n';
import { useT } from '../../i18n/useT';
import { TextInput } from '../../ui/controls';
import type { LinkClass } from './links';

export function useStreamer(): boolean {
  const prefs = useStore(prefsStore);
  const sharing = useStore(sharingScreenStore);
  return streamerActive(prefs, sharing);
}

export interface FieldError {
  key: string;
  vars?: Record<string, unknown>;
}

// An error that belongs to the whole form rather than to one field.
export function FormError({ error }: { error: FieldError | null | undefined }) {
  const t = useT();
  if (!error) return null;
  return (
    <p className="field-error" role="alert" data-testid="form-error" data-key={error.key}>
      {t(error.key, error.vars)}
    </p>
  );
}

// The key a shared error shows, recorded as the last error.
export function shownError(error: CoreError): FieldError {
  const k = errorKey(error);
  const key = hasKey(k) ? k : 'errors.generic';
  recordErrorKey(key);
  return { key };
}

export function Field({ label, hint, error, children, counter }: { label: string; hint?: ReactNode; error?: string | null; children: (ids: { id: string; describedBy: string | undefined; invalid: boolean }) => ReactNode; counter?: ReactNode }) {
  const id = useId();
  const hintId = `${id}-hint`;
  const errId = `${id}-err`;
  const describedBy = [hint ? hintId : null, error ? errId : null].filter(Boolean).join(' ') || undefined;
  return (
    <div className="field">
      <label htmlFor={id} className="field-label">
        {label}
      </label>
      {children({ id, describedBy, invalid: !!error })}
      {counter}
      {hint ? (
        <p id={hintId} className="field-hint">
          {hint}
        </p>
      ) : null}
      {error ? (
        <p id={errId} className="field-error" role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}

// A field for a link or a code that carries a secret: masked while streamer mode is on.
export function MaskedField({ label, hint, error, value, onChange, inputRef, busy, autoFocus, testId }: { label: string; hint?: ReactNode; error?: string | null; value: string; onChange: (value: string) => void; inputRef?: Ref<HTMLInputElement>; busy: boolean; autoFocus?: boolean; testId: string }) {
  const streamer = useStreamer();
  return (
    <Field label={label} hint={hint} error={error}>
      {({ id, describedBy, invalid }) => (
        <TextInput
          id={id}
          ref={inputRef}
          className={streamer ? 'masked' : undefined}
          data-masked={streamer || undefined}
          value={value}
          autoFocus={autoFocus}
          readOnly={busy}
          spellCheck={false}
          aria-describedby={describedBy}
          aria-invalid={invalid || undefined}
          data-testid={testId}
          onChange={(e) => onChange(e.target.value)}
        />
      )}
    </Field>
  );
}

export function Banner({ tone, title, children, testId }: { tone: 'ok' | 'warn' | 'danger' | 'info'; title?: ReactNode; children?: ReactNode; testId?: string }) {
  return (
    <div className={`banner banner-${tone}`} data-testid={testId} role={tone === 'danger' ? 'alert' : 'status'}>
      {title ? <strong className="banner-title">{title}</strong> : null}
      {children ? <div className="banner-body">{children}</div> : null}
    </div>
  );
}

// Shared with the deep-link handler: a route it hands to the sign-in page,
// a link waiting for the sign-in, the "already have an account" dialog.
export interface AuthSide {
  waiting: string | null;
  authRoute: LinkClass | null;
  hasAccount: { inviteText: string | null } | null;
}

export const authStore = createStore<AuthSide>({ waiting: null, authRoute: null, hasAccount: null });

export function takeAuthRoute(): LinkClass | null {
  const r = authStore.get().authRoute;
  if (r) authStore.set((s) => ({ ...s, authRoute: null }));
  return r;
}
