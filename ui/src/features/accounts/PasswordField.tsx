import { useState, type Ref } from 'react';
import { Eye, EyeOff } from 'lucide-react';
import { useT } from '../../i18n/useT';
import { passwordStrength, PASSWORD_MIN } from './strength';
import { Field } from './shared';

export interface PasswordFieldProps {
  label: string;
  value: string;
  onChange: (v: string) => void;
  testId?: string;
  weakTestId?: string;
  isNew?: boolean;
  handle?: string | null;
  autoComplete?: string;
  busy?: boolean;
  toggleLabel?: string;
  error?: string | null;
  ruleIsError?: boolean;
  inputRef?: Ref<HTMLInputElement>;
  autoFocus?: boolean;
}

export function PasswordField({ label, value, onChange, testId, weakTestId, isNew = false, handle, autoComplete, busy = false, toggleLabel, error, ruleIsError = false, inputRef, autoFocus }: PasswordFieldProps) {
  const t = useT();
  const [shown, setShown] = useState(false);
  const [caps, setCaps] = useState(false);
  const strength = passwordStrength(value, handle);
  const ruleError = ruleIsError || (value !== '' && strength.tooShort);
  const weak = isNew && !strength.tooShort && strength.weak;
  const readCaps = (e: React.KeyboardEvent) => setCaps(e.getModifierState?.('CapsLock') ?? false);
  return (
    <Field label={label} error={error}>
      {({ id, describedBy, invalid }) => (
        <>
          <div className="password-row">
            <input
              id={id}
              ref={inputRef}
              className="input"
              type={shown ? 'text' : 'password'}
              value={value}
              onChange={(e) => onChange(e.target.value)}
              onKeyDown={readCaps}
              onKeyUp={readCaps}
              onBlur={() => setCaps(false)}
              readOnly={busy}
              spellCheck={false}
              autoCapitalize="off"
              autoCorrect="off"
              autoComplete={autoComplete ?? (isNew ? 'new-password' : 'current-password')}
              aria-describedby={describedBy}
              aria-invalid={invalid || undefined}
              data-testid={testId}
              autoFocus={autoFocus}
            />
            <button type="button" className="icon-button" aria-label={t(toggleLabel ?? 'accounts.password.show-field')} aria-pressed={shown} onClick={() => setShown((s) => !s)}>
              {shown ? <EyeOff size={16} aria-hidden="true" /> : <Eye size={16} aria-hidden="true" />}
            </button>
          </div>
          {caps ? <p className="field-warn">{t('accounts.password.caps-lock')}</p> : null}
          {isNew ? <p className={ruleError ? 'field-error' : 'field-hint'}>{t('accounts.password.rule', { min: PASSWORD_MIN, count: strength.length })}</p> : null}
          {weak ? (
            <p className="field-warn" data-testid={weakTestId} data-reasons={strength.reasons.join(' ')}>
              {[t('accounts.password.weak.title'), ...strength.reasons.map((r) => t(`accounts.password.weak.${r}`)), t('accounts.password.weak.why')].join(' ')}
            </p>
          ) : null}
        </>
      )}
    </Field>
  );
}
