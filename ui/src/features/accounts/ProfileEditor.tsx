// The profile section of the settings: display name, description, avatar.
import { lazy, Suspense, useEffect, useRef, useState } from 'react';
import { useLanguage, useT } from '../../i18n/useT';
import { useStore } from '../../app/observable';
import { appStore, applyCoreEvent } from '../../app/store';
import { coreCall, errorOf } from '../../bridge/core';
import { prefsStore } from '../../bridge/prefs';
import type { Profile } from '../../bridge/types';
import { spellLang } from '../../i18n/format';
import { Avatar } from '../../media/Avatar';
import { Button, TextInput } from '../../ui/controls';
import { codePoints, MASKED_HANDLE, userName } from './handles';
import { base64url, checkAvatar, newerProfile } from './links';
import { shownError, useStreamer, type FieldError } from './shared';
import { setUnsaved } from './unsaved';

// The renderer and its grammars come with the signed-in pages' chunks.
const Markdown = lazy(() => import('../markdown').then((m) => ({ default: m.Markdown })));

export const NAME_MAX = 32;
export const DESC_MAX = 300;


type Status = { kind: 'saved' | 'avatar-saved' } | { kind: 'error'; error: FieldError } | null;

export function ProfileEditor() {
  const t = useT();
  const lang = useLanguage();
  const session = useStore(appStore, (s) => s.session);
  const spellcheck = useStore(prefsStore, (p) => p.spellcheck);
  const streamer = useStreamer();
  const [base, setBase] = useState<Profile | null>(session?.profile ?? null);
  const [name, setName] = useState(base?.display_name ?? '');
  const [desc, setDesc] = useState(base?.description_md ?? '');
  const [touched, setTouched] = useState(false);
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState<Status>(null);
  const picker = useRef<HTMLInputElement>(null);

  const baseRef = useRef(base);
  baseRef.current = base;
  const touchedRef = useRef(touched);
  touchedRef.current = touched;
  // a profile replaces the base unless the base is newer; untouched fields follow it
  const take = (incoming: Profile) => {
    const next = newerProfile(baseRef.current, incoming);
    if (next !== incoming) return;
    baseRef.current = incoming;
    setBase(incoming);
    if (!touchedRef.current) {
      setName(incoming.display_name ?? '');
      setDesc(incoming.description_md ?? '');
    }
  };

  useEffect(() => {
    coreCall<Profile>({ op: 'profile.get' }).then(take, () => {});
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  // profiles that arrive as events
  const sessionProfile = session?.profile;
  useEffect(() => {
    if (sessionProfile) take(sessionProfile);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionProfile]);

  const differs = base !== null && (name !== (base.display_name ?? '') || desc !== (base.description_md ?? ''));
  const reset = () => {
    setName(base?.display_name ?? '');
    setDesc(base?.description_md ?? '');
    setTouched(false);
  };
  const save = async () => {
    if (busy) return;
    if (codePoints(name.trim()) > NAME_MAX) return setStatus({ kind: 'error', error: { key: 'accounts.profile.name-long', vars: { max: NAME_MAX } } });
    if (codePoints(desc) > DESC_MAX) return setStatus({ kind: 'error', error: { key: 'accounts.profile.desc-long', vars: { max: DESC_MAX } } });
    setBusy(true);
    try {
      const p = await coreCall<Profile>({ op: 'profile.update', display_name: name, description_md: desc });
      setBase(p);
      setTouched(false);
      applyCoreEvent({ type: 'profile.updated', profile: p });
      setStatus({ kind: 'saved' });
    } catch (e) {
      setStatus({ kind: 'error', error: shownError(errorOf(e)) });
    } finally {
      setBusy(false);
    }
  };
  useEffect(() => {
    setUnsaved('profile', differs ? { reset, save } : null);
  });
  useEffect(() => () => setUnsaved('profile', null), []);

  if (!session || !base) return null;

  const pick = async (file: File | undefined) => {
    if (picker.current) picker.current.value = '';
    if (!file) return;
    const check = checkAvatar(file);
    if (check === 'type') return setStatus({ kind: 'error', error: { key: 'accounts.profile.avatar-type' } });
    if (check === 'size') return setStatus({ kind: 'error', error: { key: 'accounts.profile.avatar-size', vars: { mb: 10 } } });
    setBusy(true);
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      const p = await coreCall<Profile>({ op: 'profile.set_avatar', file: { name: file.name, bytes_b64: base64url(bytes) } });
      setBase(p);
      applyCoreEvent({ type: 'profile.updated', profile: p });
      setStatus({ kind: 'avatar-saved' });
    } catch (e) {
      setStatus({ kind: 'error', error: shownError(errorOf(e)) });
    } finally {
      setBusy(false);
    }
  };
  const removeAvatar = async () => {
    setBusy(true);
    try {
      const p = await coreCall<Profile>({ op: 'profile.remove_avatar' });
      setBase(p);
      applyCoreEvent({ type: 'profile.updated', profile: p });
    } catch (e) {
      setStatus({ kind: 'error', error: shownError(errorOf(e)) });
    } finally {
      setBusy(false);
    }
  };

  const user = userName(session.handle);
  const handleText = streamer ? MASKED_HANDLE : `@${user}`;
  const nameLen = codePoints(name.trim());
  const descLen = codePoints(desc);
  const shownName = name.trim() || user;

  return (
    <div className="settings-sections" data-testid="profile-editor">
      <h2>{t('accounts.profile.title')}</h2>
      <div className="avatar-row">
        <Avatar userId={session.account_id ?? session.handle} name={shownName} host={session.origin ?? null} sha256={base.avatar_sha256} size={80} />
        <div className="auth-actions">
          <Button variant="secondary" disabled={busy} onClick={() => picker.current?.click()}>
            {t('accounts.profile.avatar-change')}
          </Button>
          {base.avatar_sha256 ? (
            <Button variant="quiet" disabled={busy} onClick={removeAvatar}>
              {t('accounts.profile.avatar-remove')}
            </Button>
          ) : null}
          <input ref={picker} type="file" hidden accept="image/png,image/jpeg,image/webp" data-testid="avatar-picker" onChange={(e) => void pick(e.target.files?.[0])} />
        </div>
        <p className="field-hint">{t('accounts.profile.avatar-hint')}</p>
      </div>
      <label className="field">
        <span className="field-label">{t('accounts.profile.display-name')}</span>
        <TextInput value={name} placeholder={user} data-testid="profile-name" onChange={(e) => { setName(e.target.value); setTouched(true); setStatus(null); }} />
        <span className={`counter${nameLen > NAME_MAX ? ' over' : ''}`} data-testid="profile-name-counter">{`${nameLen}/${NAME_MAX}`}</span>
        <span className="field-hint">{t('accounts.profile.display-name-hint', { handle: handleText })}</span>
      </label>
      <label className="field">
        <span className="field-label">{t('accounts.profile.description')}</span>
        <textarea className="input textarea" rows={5} value={desc} spellCheck={spellcheck} lang={spellLang(lang)} data-testid="profile-desc" onChange={(e) => { setDesc(e.target.value); setTouched(true); setStatus(null); }} />
        <span className={`counter${descLen > DESC_MAX ? ' over' : ''}`}>{`${descLen}/${DESC_MAX}`}</span>
        <span className="field-hint">{t('accounts.profile.description-hint')}</span>
      </label>
      <section className="profile-card" aria-label={t('accounts.profile.preview')}>
        <div className="profile-card-banner" />
        <Avatar userId={session.account_id ?? session.handle} name={shownName} host={session.origin ?? null} sha256={base.avatar_sha256} size={80} />
        <bdi className="profile-card-name">{shownName}</bdi>
        <span className="name-handle" dir="ltr">{handleText}</span>
        <Suspense fallback={null}>
          <Markdown source={desc} />
        </Suspense>
      </section>
      {status ? (
        <p className={status.kind === 'error' ? 'field-error' : 'field-ok'} role="status" data-testid="profile-status" data-key={status.kind === 'error' ? status.error.key : `accounts.profile.${status.kind}`}>
          {status.kind === 'error' ? t(status.error.key, status.error.vars) : t(`accounts.profile.${status.kind}`)}
        </p>
      ) : null}
      <div className="auth-actions">
        <Button disabled={!differs || busy} onClick={() => void save()} data-testid="profile-save">
          {t(busy ? 'accounts.profile.saving' : 'accounts.profile.save')}
        </Button>
        {differs ? (
          <Button variant="quiet" onClick={reset}>
            {t('accounts.profile.reset')}
          </Button>
        ) : null}
      </div>
    </div>
  );
}
