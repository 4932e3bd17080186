// "Join a server": the invite text is checked with invite.preview, what the
// host says of the guild is shown with the privacy notices, and a second
// submit of the same text joins it.
import { useEffect, useLayoutEffect, useRef, useState, type FormEvent } from 'react';
import { useStore } from '../../../app/observable';
import { appStore } from '../../../app/store';
import { coreCall, errorOf, featureErrorKey } from '../../../bridge/core';
import { formatDateTime } from '../../../i18n/format';
import { useT } from '../../../i18n/useT';
import { Dialog } from '../../../ui/Dialog';
import { Button, TextInput } from '../../../ui/controls';
import { Field, useStreamer } from '../../accounts/shared';
import { initials } from '../Rail';
import { bareOrigin } from '../../connection/banner';
import { selectByUser } from '../selection';
import { guildStore, storeItem } from '../store';
import { guildKey, isGuildFull, isObject, type GuildListItem } from '../types';
import { expiryOf, memberCount } from './rules';
import { closeDialog, type DialogRequest } from './slot';

export interface InvitePreviewView {
  host: { origin: string } & Record<string, unknown>;
  preview: { guild_id: string; guild_name: string; member_count?: unknown; expires_at?: unknown } & Record<string, unknown>;
  already_member: boolean;
}

// Only what can be read of an answer: a host origin, a guild id and name.
function readPreview(v: unknown): InvitePreviewView | null {
  if (!isObject(v) || !isObject(v.host) || !isObject(v.preview)) return null;
  if (typeof v.host.origin !== 'string' || typeof v.preview.guild_id !== 'string') return null;
  const name = typeof v.preview.guild_name === 'string' ? v.preview.guild_name : '';
  return {
    host: v.host as InvitePreviewView['host'],
    preview: { ...(v.preview as Record<string, unknown>), guild_id: v.preview.guild_id, guild_name: name },
    already_member: v.already_member === true,
  };
}

// The element has been laid out with a size: the user can have seen it.
function useShown(el: HTMLElement | null): boolean {
  const [shown, setShown] = useState(false);
  useLayoutEffect(() => {
    if (!el) {
      setShown(false);
      return;
    }
    const measure = () => {
      const r = el.getBoundingClientRect();
      setShown(r.width > 0 && r.height > 0);
    };
    measure();
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    ro?.observe(el);
    return () => ro?.disconnect();
  }, [el]);
  return shown;
}

function PreviewPanel({ view, busy, onJoin }: { view: InvitePreviewView; busy: boolean; onJoin: () => void }) {
  const t = useT();
  const session = useStore(appStore, (s) => s.session);
  const home = useStore(appStore, (s) => s.home);
  const heading = useRef<HTMLHeadingElement>(null);
  const [notice, setNotice] = useState<HTMLElement | null>(null);
  const [powers, setPowers] = useState<HTMLElement | null>(null);
  const noticeShown = useShown(notice);
  const powersShown = useShown(powers);
  const seen = noticeShown && powersShown;
  useEffect(() => heading.current?.focus(), [view]);

  const origin = view.host.origin;
  const otherHost = !session?.origin || bareOrigin(session.origin) !== bareOrigin(origin);
  const notHome = home !== null && bareOrigin(home.host.origin) !== bareOrigin(origin);
  const count = memberCount(view.preview.member_count);
  const expiry = expiryOf(view.preview.expires_at);
  const name = view.preview.guild_name;
  const label = busy ? 'guilds.invite.joining' : view.already_member ? 'guilds.invite.open' : 'guilds.invite.join';
  return (
    <section className="invite-preview" data-testid="invite-preview">
      <div className="invite-preview-head">
        <span className="invite-initials" aria-hidden="true">
          {initials(name)}
        </span>
        <div className="invite-preview-text">
          <h3 className="invite-guild-name" ref={heading} tabIndex={-1} title={name}>
            {name}
          </h3>
          {count !== null ? <p className="invite-meta">{t(count < 2 ? 'guilds.invite.members_one' : 'guilds.invite.members', { count })}</p> : null}
          <p className="invite-meta" data-testid="invite-expiry">
            {expiry.kind === 'never' ? t('guilds.invite.never_expires') : expiry.kind === 'at' ? t('guilds.invite.expires', { date: formatDateTime(expiry.date) }) : t('guilds.invite.expires_unknown')}
          </p>
        </div>
      </div>
      <div className="invite-privacy" data-testid="invite-privacy" role="group" aria-label={t('guilds.privacy.label')}>
        {notHome ? (
          <p data-testid="invite-not-home">{t('guilds.join.not_home', { name: home.label })}</p>
        ) : otherHost ? (
          <p data-testid="invite-other-host">{t('guilds.invite.other_host', { host: origin.replace(/^https:\/\//, '') })}</p>
        ) : null}
        <p ref={setNotice}>{t('guilds.privacy.notice')}</p>
        <p ref={setPowers}>{t('guilds.privacy.host_powers')}</p>
      </div>
      {view.already_member ? <p className="invite-meta">{t('guilds.invite.already_member')}</p> : null}
      <Button variant={otherHost ? 'secondary' : 'primary'} disabled={busy || !seen} onClick={onJoin} data-testid="invite-join">
        {t(label)}
      </Button>
    </section>
  );
}

export function JoinDialog({ request }: { request: Extract<DialogRequest, { kind: 'join' }> }) {
  const t = useT();
  const streamer = useStreamer();
  const [text, setText] = useState(request.text);
  const [checked, setChecked] = useState<string | null>(null);
  const [view, setView] = useState<InvitePreviewView | null>(null);
  const [busy, setBusy] = useState<'check' | 'join' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const busyRef = useRef(false);
  const open = useRef(true);
  const input = useRef<HTMLInputElement>(null);
  useEffect(
    () => () => {
      open.current = false;
    },
    [],
  );

  const fail = (key: string) => {
    setError(key);
    input.current?.focus();
  };

  const check = async (raw: string) => {
    const typed = raw.trim();
    if (typed === '') return fail('guilds.error.link_invalid');
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy('check');
    setError(null);
    try {
      const answer = readPreview(await coreCall({ op: 'invite.preview', text: typed }));
      if (!open.current) return;
      if (!answer) return fail('guilds.error.generic');
      setView(answer);
      setChecked(typed);
    } catch (e) {
      if (open.current) fail(featureErrorKey('guilds', errorOf(e)));
    } finally {
      busyRef.current = false;
      if (open.current) setBusy(null);
    }
  };

  const join = async () => {
    if (!view || checked === null || busyRef.current) return;
    const ref = { host: view.host.origin, guild_id: view.preview.guild_id };
    if (view.already_member && guildStore.get().guilds[guildKey(ref.host, ref.guild_id)]) {
      selectByUser({ guild: ref, channelId: null });
      closeDialog(request);
      return;
    }
    busyRef.current = true;
    setBusy('join');
    setError(null);
    try {
      const item = (await coreCall({ op: 'invite.accept', text: checked })) as GuildListItem;
      if (!open.current) return;
      if (!isObject(item) || typeof item.host !== 'string' || !isGuildFull(item.full)) return fail('guilds.error.generic');
      guildStore.set((s) => storeItem(s, item));
      selectByUser({ guild: { host: item.host, guild_id: item.full.guild.id }, channelId: null });
      closeDialog(request);
    } catch (e) {
      if (open.current) fail(featureErrorKey('guilds', errorOf(e)));
    } finally {
      busyRef.current = false;
      if (open.current) setBusy(null);
    }
  };

  useEffect(() => {
    if (request.autoCheck && request.text.trim() !== '') void check(request.text);
    // once, for the text the dialog was opened with
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const onChange = (next: string) => {
    setText(next);
    if (checked !== null && next.trim() !== checked) {
      setView(null);
      setChecked(null);
    }
  };
  const onSubmit = (ev: FormEvent) => {
    ev.preventDefault();
    if (view && checked !== null && text.trim() === checked) void join();
    else void check(text);
  };

  return (
    <Dialog title={t('guilds.join.title')} onClose={() => closeDialog(request)} testId="join-dialog">
      <form onSubmit={onSubmit} className="dialog-form">
        <Field label={t('guilds.join.input')} error={error ? t(error) : null}>
          {({ id, describedBy, invalid }) => (
            <TextInput
              id={id}
              ref={input}
              type={streamer ? 'password' : 'text'}
              value={text}
              placeholder={t('guilds.join.placeholder')}
              autoComplete="off"
              spellCheck={false}
              aria-describedby={describedBy}
              aria-invalid={invalid}
              data-error-key={error ?? undefined}
              onChange={(e) => onChange(e.currentTarget.value)}
            />
          )}
        </Field>
        {busy === 'check' ? <p className="field-hint">{t('guilds.join.checking')}</p> : null}
        {view ? <PreviewPanel view={view} busy={busy === 'join'} onJoin={() => void join()} /> : <Button type="submit" disabled={busy !== null}>{t('guilds.join.submit')}</Button>}
      </form>
    </Dialog>
  );
}
