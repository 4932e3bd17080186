import { MoreHorizontal, Pencil, Reply, Trash2 } from 'lucide-react';
import { memo, useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { useStore } from '../../app/observable';
import { useLanguage, useT } from '../../i18n/useT';
import { Avatar } from '../../media/Avatar';
import { displayLabel } from '../../ui/Name';
import { openMenuAt } from '../../ui/ContextMenu';
import { invokeCommand } from '../guilds/bus';
import type { GuildEntry } from '../guilds/store';
import { channelKey, type Channel } from '../guilds/types';
import { askDelete, chatErrorKey, deleteMessage, jumpToMessage, messageRights, resolveMentions, startEdit } from './actions';
import { Attachments } from './Attachments';
import { CollapsibleBody, Markdown } from '../markdown';
import { InlineEditor } from './InlineEditor';
import { dayKind, fullDate, fullDateTime, timeText, dateText } from './format';
import { isEmojiOnly, type Row } from './grouping';
import type { Message } from './types';
import { chatView, messageKey, patchView } from './view';

function ReplyRef({ m, entry }: { m: Message; entry: GuildEntry }) {
  const t = useT();
  const ref = m.reference!;
  const deleted = useStore(chatView, (v) => v.deleted.has(ref.message_id));
  if (ref.deleted || deleted) return <div className="reply-ref reply-ref-deleted">{t('chat.reply.deleted')}</div>;
  const author = entry.full.members.find((x) => x.user_id === ref.author_id);
  const name = author ? displayLabel(author) : t('chat.message.unknown_author');
  return (
    <button type="button" className="reply-ref" aria-label={t('chat.reply.to_message', { name })} onClick={() => void jumpToMessage(entry.host, m.channel_id, ref.message_id)} data-testid="reply-ref">
      <Avatar userId={ref.author_id} host={entry.host} sha256={author?.avatar_sha256 ?? null} name={name} size={24} />
      <bdi className="reply-ref-author">{name}</bdi>
      <span className="reply-ref-snippet">{resolveMentions(ref.snippet, entry.full.members, t('chat.message.unknown_author'))}</span>
    </button>
  );
}

function DeleteConfirm({ entry, m, mkey, errorKey }: { entry: GuildEntry; m: Message; mkey: string; errorKey: string | null }) {
  const t = useT();
  const [busy, setBusy] = useState(false);
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  return (
    <div className="delete-confirm" role="alertdialog" aria-label={t('chat.message.delete.confirm')} data-testid="delete-confirm">
      <span>{t('chat.message.delete.confirm')}</span>
      {errorKey ? (
        <span className="delete-error" role="alert">
          {t(errorKey)}
        </span>
      ) : null}
      <button ref={cancel} type="button" className="button button-secondary button-sm" onClick={() => patchView({ confirmDelete: null })}>
        {t('app.cancel')}
      </button>
      <button
        type="button"
        className="button button-danger button-sm"
        disabled={busy}
        onClick={async () => {
          setBusy(true);
          try {
            await deleteMessage(entry, m);
            patchView({ confirmDelete: null });
          } catch (e) {
            setBusy(false);
            patchView({ confirmDelete: { key: mkey, errorKey: chatErrorKey(e) } });
          }
        }}
      >
        {t('chat.menu.delete')}
      </button>
    </div>
  );
}

export async function deleteNow(entry: GuildEntry, m: Message): Promise<void> {
  try {
    await deleteMessage(entry, m);
  } catch (e) {
    patchView({ confirmDelete: { key: messageKey(channelKey(entry.host, m.channel_id), m.id), errorKey: chatErrorKey(e) } });
  }
}

export interface RowProps {
  row: Row;
  entry: GuildEntry;
  channel: Channel;
  now: number;
  newDivider: boolean;
  onKey: (e: ReactKeyboardEvent<HTMLElement>, m: Message) => void;
}

export const MessageRow = memo(function MessageRow({ row, entry, channel, now, newDivider, onKey }: RowProps) {
  const t = useT();
  const lang = useLanguage();
  const m = row.message;
  const ck = channelKey(entry.host, channel.id);
  const mkey = messageKey(ck, m.id);
  const editing = useStore(chatView, (v) => v.editing === mkey);
  const confirm = useStore(chatView, (v) => (v.confirmDelete?.key === mkey ? v.confirmDelete : null));
  const flash = useStore(chatView, (v) => v.flash === mkey);
  const author = entry.full.members.find((x) => x.user_id === m.author_id);
  const name = author ? displayLabel(author) : t('chat.message.unknown_author');
  const kind = dayKind(m.created_at_ms, now);
  const time = timeText(m.created_at_ms, lang);
  const when = kind === 'today' ? t('chat.time.today', { time }) : kind === 'yesterday' ? t('chat.time.yesterday', { time }) : t('chat.time.date', { date: dateText(m.created_at_ms, lang), time });
  const mentioned = (m.mentions ?? []).includes(entry.myUserId);
  const big = isEmojiOnly(m.content);
  const rights = messageRights(entry, channel, m);
  const grouped = row.grouped && !newDivider;
  const reply = () => invokeCommand('composer.reply', { host: entry.host, guildId: entry.full.guild.id, channelId: channel.id, messageId: m.id });
  // The toolbar only exists while the pointer or the focus is on the message:
  // scrolling through a long channel then creates no buttons and icons.
  const [tools, setTools] = useState(false);
  return (
    <div className="message-item" data-testid="message" data-id={m.id}>
      {row.dayDivider ? (
        <div className="day-divider" role="separator">
          <span>{kind === 'today' ? t('chat.day.today') : kind === 'yesterday' ? t('chat.day.yesterday') : fullDate(m.created_at_ms, lang)}</span>
        </div>
      ) : null}
      {newDivider ? (
        <div className="new-divider" role="separator" data-testid="new-divider">
          <span>{t('chat.new.divider')}</span>
        </div>
      ) : null}
      <article
        className={['message', grouped ? 'grouped' : '', mentioned ? 'mentioned' : '', flash ? 'flash' : '', editing ? 'editing' : ''].filter(Boolean).join(' ')}
        tabIndex={-1}
        data-ctx="message"
        data-ctx-host={entry.host}
        data-ctx-guild-id={entry.full.guild.id}
        data-ctx-channel-id={m.channel_id}
        data-ctx-message-id={m.id}
        data-message-id={m.id}
        aria-label={`${name}, ${when}`}
        onKeyDown={(e) => {
          if (e.target === e.currentTarget) onKey(e, m);
        }}
        onPointerEnter={() => setTools(true)}
        onPointerLeave={(e) => setTools(e.currentTarget.contains(document.activeElement))}
        onFocus={() => setTools(true)}
        onBlur={(e) => setTools(e.currentTarget.contains(e.relatedTarget as Node | null) || e.currentTarget.matches(':hover'))}
      >
        {m.reference ? <ReplyRef m={m} entry={entry} /> : null}
        {grouped ? (
          <time className="message-time-hover" dateTime={new Date(m.created_at_ms).toISOString()} title={fullDateTime(m.created_at_ms, lang)}>
            {time}
          </time>
        ) : (
          <>
            <button type="button" className="message-avatar" aria-label={t('chat.author.open', { name })} onClick={(e) => invokeCommand('profile.open', { host: entry.host, guildId: entry.full.guild.id, userId: m.author_id, anchor: e.currentTarget })}>
              <Avatar userId={m.author_id} host={entry.host} sha256={author?.avatar_sha256 ?? null} name={name} size={40} />
            </button>
            <header className="message-head">
              <button type="button" className="message-author" onClick={(e) => invokeCommand('profile.open', { host: entry.host, guildId: entry.full.guild.id, userId: m.author_id, anchor: e.currentTarget })}>
                <bdi>{name}</bdi>
              </button>
              <time className="message-time" dateTime={new Date(m.created_at_ms).toISOString()} title={fullDateTime(m.created_at_ms, lang)}>
                {when}
              </time>
            </header>
          </>
        )}
        {editing ? (
          <InlineEditor entry={entry} channel={channel} m={m} />
        ) : (
          <div className={['message-content', big ? 'emoji-only' : ''].filter(Boolean).join(' ')} data-testid="message-content">
            <CollapsibleBody id={m.id} source={m.content}>
              <Markdown source={m.content} />
            </CollapsibleBody>
            {m.edited_at_ms ? (
              <span className="message-edited" title={fullDateTime(m.edited_at_ms, lang)}>
                {' '}
                {t('chat.message.edited')}
              </span>
            ) : null}
            {m.pinned_at_ms ? (
              <span className="message-pinned" title={t('chat.pin.marker_date', { date: fullDate(m.pinned_at_ms, lang) })} data-testid="pinned-mark">
                {' '}
                {t('chat.pin.marker')}
              </span>
            ) : null}
          </div>
        )}
        <Attachments host={entry.host} list={m.attachments ?? []} />
        {confirm ? <DeleteConfirm entry={entry} m={m} mkey={mkey} errorKey={confirm.errorKey} /> : null}
        {editing || !tools ? null : (
          <div className="message-toolbar" role="toolbar" aria-label={t('chat.toolbar.label')}>
            {rights.reply ? (
              <button type="button" className="icon-button sm" aria-label={t('chat.menu.reply')} title={t('chat.menu.reply')} onClick={reply}>
                <Reply size={16} aria-hidden="true" />
              </button>
            ) : null}
            {rights.edit ? (
              <button type="button" className="icon-button sm" aria-label={t('chat.message.edit')} title={t('chat.message.edit')} onClick={() => startEdit(mkey)}>
                <Pencil size={16} aria-hidden="true" />
              </button>
            ) : null}
            {rights.delete ? (
              <button
                type="button"
                className="icon-button sm danger"
                aria-label={t('chat.message.delete')}
                title={t('chat.message.delete')}
                data-testid="toolbar-delete"
                onClick={(e) => (e.shiftKey ? void deleteNow(entry, m) : askDelete(mkey))}
              >
                <Trash2 size={16} aria-hidden="true" />
              </button>
            ) : null}
            <button
              type="button"
              className="icon-button sm"
              aria-label={t('chat.toolbar.more')}
              title={t('chat.toolbar.more')}
              onClick={(e) => {
                const r = e.currentTarget.getBoundingClientRect();
                openMenuAt(e.currentTarget.closest('article'), { x: r.left, y: r.bottom }, true, t);
              }}
            >
              <MoreHorizontal size={16} aria-hidden="true" />
            </button>
          </div>
        )}
      </article>
    </div>
  );
});
