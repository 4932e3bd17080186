import { SendHorizontal } from 'lucide-react';
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useStore } from '../../app/observable';
import { coreCall } from '../../bridge/core';
import { prefsStore } from '../../bridge/prefs';
import { useLanguage, useT } from '../../i18n/useT';
import { accountDoc, MAX_DRAFT_CHARS, setEntry } from '../guilds/accountStore';
import { registerCommand } from '../guilds/bus';
import { effectivePerms, has, isReadOnly, Perm } from '../guilds/perms';
import type { GuildEntry } from '../guilds/store';
import { channelKey, type Channel } from '../guilds/types';
import { counter, DEFAULT_MESSAGE_CHARS, TYPING_EVERY_MS } from './compose';
import { noteSent } from './MessageView';
import { putBackStore, send } from './sending';

const MAX_FIELD_PX = 260;
const lastTyping = new Map<string, number>();

function sendTyping(entry: GuildEntry, channelId: string): void {
  const key = channelKey(entry.host, channelId);
  const now = Date.now();
  if (now - (lastTyping.get(key) ?? -Infinity) < TYPING_EVERY_MS) return;
  lastTyping.set(key, now);
  coreCall({ op: 'typing.start', guild: { host: entry.host, guild_id: entry.full.guild.id }, channel_id: channelId }).catch(() => {});
}

export function Composer({ entry, channel }: { entry: GuildEntry; channel: Channel }) {
  const t = useT();
  const lang = useLanguage();
  const spellcheck = useStore(prefsStore, (p) => p.spellcheck);
  const key = channelKey(entry.host, channel.id);
  const [text, setText] = useState(() => accountDoc.get().drafts[key]?.text ?? '');
  const field = useRef<HTMLTextAreaElement>(null);
  const putBack = useStore(putBackStore);
  const seen = useRef(putBack?.seq ?? 0);
  const mask = effectivePerms(entry.full, entry.myUserId, channel);
  const canSend = has(mask, Perm.send);
  const limit = DEFAULT_MESSAGE_CHARS;
  const wire = text.trim();
  const count = counter(text, wire, limit);

  const store = (next: string) => {
    setText(next);
    const kept = next.length > MAX_DRAFT_CHARS ? '' : next;
    setEntry('drafts', key, kept === '' ? undefined : { text: kept, at: Date.now(), replyTo: null, replyMention: true }, { lazy: true });
    if (next !== '') sendTyping(entry, channel.id);
  };

  useEffect(() => {
    if (!putBack || putBack.seq === seen.current) return;
    seen.current = putBack.seq;
    if (putBack.channel.host !== entry.host || putBack.channel.channelId !== channel.id) return;
    const next = text === '' ? putBack.content : `${putBack.content}\n${text}`;
    store(next);
    requestAnimationFrame(() => {
      field.current?.focus();
      field.current?.setSelectionRange(putBack.content.length, putBack.content.length);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [putBack]);

  useEffect(() => registerCommand('composer.focus', () => field.current?.focus()), []);

  useEffect(() => {
    const el = field.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(el.scrollHeight, MAX_FIELD_PX)}px`;
  }, [text]);

  if (!canSend) {
    return (
      <div className="composer composer-closed" data-testid="composer-closed">
        {isReadOnly(entry.full, channel) ? t('chat.composer.readonly') : t('chat.error.missing_permission')}
      </div>
    );
  }

  const submit = () => {
    if (wire === '' || count.over) return;
    store('');
    noteSent();
    void send({ channel: { host: entry.host, guildId: entry.full.guild.id, channelId: channel.id }, content: wire, files: [], replyTo: null, replyMention: false });
    field.current?.focus();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      submit();
    }
  };

  return (
    <div className="composer" data-testid="composer">
      <textarea
        ref={field}
        className="composer-field"
        rows={1}
        value={text}
        lang={lang}
        spellCheck={spellcheck}
        autoComplete="off"
        aria-label={t('chat.composer.label', { channel: channel.name })}
        placeholder={t('chat.composer.placeholder', { channel: channel.name })}
        onChange={(e) => store(e.target.value)}
        onKeyDown={onKeyDown}
        data-testid="composer-field"
      />
      {count.show ? (
        <span className={['composer-counter', count.over ? 'over' : ''].filter(Boolean).join(' ')} data-testid="composer-counter">
          {count.over ? t('chat.composer.too_long', { max: limit }) : `${count.count} / ${limit}`}
        </span>
      ) : null}
      <button type="button" className="icon-button composer-send" aria-label={t('chat.composer.send')} disabled={wire === '' || count.over} onClick={submit}>
        <SendHorizontal size={18} aria-hidden="true" />
      </button>
    </div>
  );
}
