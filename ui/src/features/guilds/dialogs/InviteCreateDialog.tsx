// "Invite to {name}": a link is made at once with the default choices; a
// change of the choices drops it until a new one is asked for.
import { useEffect, useRef, useState } from 'react';
import { useStore } from '../../../app/observable';
import { coreCall, errorOf, featureErrorKey } from '../../../bridge/core';
import type { GuildRef } from '../../../bridge/types';
import { useT } from '../../../i18n/useT';
import { Dialog } from '../../../ui/Dialog';
import { Button, Select, TextInput } from '../../../ui/controls';
import { showToast } from '../../../ui/toasts';
import { useStreamer } from '../../accounts/shared';
import { guildStore } from '../store';
import { guildKey, isObject } from '../types';
import { DEFAULT_EXPIRY, DEFAULT_USES, EXPIRIES, USES, inviteForm } from './rules';
import { closeDialog, type DialogRequest } from './slot';

export const REVEAL_MS = 10_000;
export const COPIED_MS = 2000;
// How long the focus waits for the copy button to take it.
const FOCUS_TRIES = 24;
const FOCUS_STEP_MS = 25;

// The link of a fresh invite of the guild with these choices.
export async function createInviteLink(guild: GuildRef, expiry: string, uses: string): Promise<string> {
  const invite = await coreCall({ op: 'invite.create', guild, ...inviteForm(expiry, uses) });
  if (!isObject(invite) || typeof invite.link !== 'string' || invite.link === '') throw new Error('an invite without its link');
  return invite.link;
}

async function writeClipboard(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

// The channel menu's one-click copy: the default choices, then a toast.
export async function copyInviteLink(guild: GuildRef): Promise<void> {
  try {
    const link = await createInviteLink(guild, DEFAULT_EXPIRY, DEFAULT_USES);
    if (await writeClipboard(link)) showToast('guilds.invite.copied_toast', { tone: 'ok' });
    else showToast('guilds.invite.copy_failed', { tone: 'warn' });
  } catch (e) {
    showToast(featureErrorKey('guilds', errorOf(e)), { tone: 'danger' });
  }
}

export function InviteCreateDialog({ request }: { request: Extract<DialogRequest, { kind: 'invite-create' }> }) {
  const t = useT();
  const streamer = useStreamer();
  const { guild } = request;
  const entry = useStore(guildStore, (s) => s.guilds[guildKey(guild.host, guild.guild_id)]);
  const [expiry, setExpiry] = useState(DEFAULT_EXPIRY);
  const [uses, setUses] = useState(DEFAULT_USES);
  const [link, setLink] = useState<string | null>(null);
  const [stale, setStale] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [revealed, setRevealed] = useState(false);
  const [announce, setAnnounce] = useState('');
  const choices = useRef({ expiry, uses });
  const running = useRef(false);
  const open = useRef(true);
  const field = useRef<HTMLInputElement>(null);
  const copyButton = useRef<HTMLButtonElement>(null);
  const timers = useRef<number[]>([]);
  const later = (fn: () => void, ms: number) => timers.current.push(window.setTimeout(fn, ms));
  useEffect(
    () => () => {
      open.current = false;
      for (const id of timers.current) window.clearTimeout(id);
    },
    [],
  );

  const focusCopy = (tries: number) => {
    const b = copyButton.current;
    if (b && !b.disabled) {
      b.focus();
      if (document.activeElement === b) return;
    }
    if (tries > 1) later(() => focusCopy(tries - 1), FOCUS_STEP_MS);
  };

  const create = async () => {
    if (running.current) return;
    running.current = true;
    const asked = { ...choices.current };
    setBusy(true);
    setError(null);
    setStale(false);
    try {
      const made = await createInviteLink(guild, asked.expiry, asked.uses);
      if (!open.current) return;
      // the choices changed while it was made: not the link asked for
      if (asked.expiry !== choices.current.expiry || asked.uses !== choices.current.uses) {
        setStale(true);
        return;
      }
      setLink(made);
      later(() => focusCopy(FOCUS_TRIES), 0);
    } catch (e) {
      if (open.current) setError(e instanceof Error && e.message === 'an invite without its link' ? 'guilds.error.generic' : featureErrorKey('guilds', errorOf(e)));
    } finally {
      running.current = false;
      if (open.current) setBusy(false);
    }
  };

  useEffect(() => {
    if (entry) void create();
    // once, with the default choices
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  if (!entry) return null;

  const choose = (next: { expiry?: string; uses?: string }) => {
    choices.current = { ...choices.current, ...next };
    if (next.expiry !== undefined) setExpiry(next.expiry);
    if (next.uses !== undefined) setUses(next.uses);
    setLink(null);
    setStale(true);
  };

  const copy = async () => {
    if (!link) return;
    if (await writeClipboard(link)) {
      setCopied(true);
      setAnnounce(t('guilds.invite.create.copied_live'));
      later(() => setCopied(false), COPIED_MS);
    } else if (!masked) {
      field.current?.focus();
      field.current?.select();
    }
  };

  const masked = streamer && !revealed;
  const reveal = () => {
    setRevealed(true);
    later(() => setRevealed(false), REVEAL_MS);
  };

  return (
    <Dialog title={t('guilds.invite.create.title', { name: entry.full.guild.name })} onClose={() => closeDialog(request)} testId="invite-create-dialog">
      <div className="dialog-form">
        <label className="field">
          <span className="field-label">{t('guilds.invite.create.link')}</span>
          <TextInput
            ref={field}
            readOnly
            data-testid="invite-link"
            value={link === null ? (busy ? t('guilds.invite.create.creating') : '') : masked ? t('guilds.invite.masked') : link}
            onFocus={(e) => {
              if (!masked) e.currentTarget.select();
            }}
          />
        </label>
        <div className="invite-link-actions">
          <Button ref={copyButton} disabled={link === null} onClick={() => void copy()} data-testid="invite-copy">
            {copied ? t('guilds.invite.create.copied') : t('guilds.invite.create.copy')}
          </Button>
          {streamer && link !== null && !revealed ? (
            <Button variant="secondary" onClick={reveal} data-testid="invite-reveal">
              {t('guilds.invite.reveal')}
            </Button>
          ) : null}
        </div>
        <span className="sr-only" aria-live="polite">
          {announce}
        </span>
        {entry.hostPinned ? <p className="field-hint">{t('guilds.invite.create.pinned_hint')}</p> : null}
        <label className="field">
          <span className="field-label">{t('guilds.invite.create.expiry')}</span>
          <Select value={expiry} onChange={(e) => choose({ expiry: e.currentTarget.value })} data-testid="invite-expiry">
            {EXPIRIES.map((o) => (
              <option key={o.id} value={o.id}>
                {t(o.key)}
              </option>
            ))}
          </Select>
        </label>
        <label className="field">
          <span className="field-label">{t('guilds.invite.create.uses')}</span>
          <Select value={uses} onChange={(e) => choose({ uses: e.currentTarget.value })} data-testid="invite-uses">
            {USES.map((o) => (
              <option key={o.id} value={o.id}>
                {t(o.key)}
              </option>
            ))}
          </Select>
        </label>
        {stale ? (
          <p className="field-warn" data-testid="invite-stale">
            {t('guilds.invite.create.stale')}
          </p>
        ) : null}
        {error ? (
          <p className="field-error" role="alert" data-testid="invite-error" data-key={error}>
            {t(error)}
          </p>
        ) : null}
        {stale || error ? (
          <Button variant="secondary" disabled={busy} onClick={() => void create()} data-testid="invite-regenerate">
            {t('guilds.invite.create.regenerate')}
          </Button>
        ) : null}
      </div>
    </Dialog>
  );
}
