import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Virtuoso, type VirtuosoHandle } from 'react-virtuoso';
import { useStore } from '../../app/observable';
import { useLanguage, useT } from '../../i18n/useT';
import { Avatar } from '../../media/Avatar';
import { displayLabel } from '../../ui/Name';
import { invokeCommand } from '../guilds/bus';
import type { GuildEntry } from '../guilds/store';
import { guildStore } from '../guilds/store';
import { channelKey, type Channel } from '../guilds/types';
import { dayKind, fullDate, fullDateTime, timeText, dateText } from './format';
import { isEmojiOnly, layoutRows, type Row } from './grouping';
import { backToPresent, loadFirst, loadNewer, loadOlder, type ChannelRef } from './loader';
import { EMPTY_WINDOW } from './windows';
import { PendingSends } from './Pending';
import { CollapsibleBody, Markdown } from '../markdown';
import { useReadMarking } from '../mentions';

// Prepending moves the first index down; starting high leaves room for that.
export const FIRST_INDEX = 1_000_000;
const KEEP_ABOVE_PX = 400;
const KEEP_BELOW_PX = 200;
// After sending, the list follows even when it was not at the bottom.
const FOLLOW_AFTER_SEND_MS = 2000;

let lastSentAt = -Infinity;
export function noteSent(): void {
  lastSentAt = Date.now();
}

function useNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const tick = () => setNow(Date.now());
    // the format of "today" changes at local midnight
    const midnight = new Date();
    midnight.setHours(24, 0, 1, 0);
    const toMidnight = setTimeout(tick, midnight.getTime() - Date.now());
    const every = setInterval(tick, 600_000);
    window.addEventListener('focus', tick);
    document.addEventListener('visibilitychange', tick);
    return () => {
      clearTimeout(toMidnight);
      clearInterval(every);
      window.removeEventListener('focus', tick);
      document.removeEventListener('visibilitychange', tick);
    };
  }, [now]);
  return now;
}

function MessageRow({ row, entry, now }: { row: Row; entry: GuildEntry; now: number }) {
  const t = useT();
  const lang = useLanguage();
  const m = row.message;
  const author = entry.full.members.find((x) => x.user_id === m.author_id);
  const name = author ? displayLabel(author) : t('chat.message.unknown_author');
  const kind = dayKind(m.created_at_ms, now);
  const time = timeText(m.created_at_ms, lang);
  const when = kind === 'today' ? t('chat.time.today', { time }) : kind === 'yesterday' ? t('chat.time.yesterday', { time }) : t('chat.time.date', { date: dateText(m.created_at_ms, lang), time });
  const mentioned = (m.mentions ?? []).includes(entry.myUserId);
  const big = isEmojiOnly(m.content);
  return (
    <div className="message-item" data-testid="message" data-id={m.id}>
      {row.dayDivider ? (
        <div className="day-divider" role="separator">
          <span>{kind === 'today' ? t('chat.day.today') : kind === 'yesterday' ? t('chat.day.yesterday') : fullDate(m.created_at_ms, lang)}</span>
        </div>
      ) : null}
      <article
        className={['message', row.grouped ? 'grouped' : '', mentioned ? 'mentioned' : ''].filter(Boolean).join(' ')}
        tabIndex={-1}
        data-ctx="message"
        data-ctx-host={entry.host}
        data-ctx-guild-id={entry.full.guild.id}
        data-ctx-channel-id={m.channel_id}
        data-ctx-message-id={m.id}
      >
        {row.grouped ? (
          <time className="message-time-hover" dateTime={new Date(m.created_at_ms).toISOString()} title={fullDateTime(m.created_at_ms, lang)}>
            {time}
          </time>
        ) : (
          <>
            <button type="button" className="message-avatar" aria-label={t('chat.author.open', { name })} onClick={(e) => invokeCommand('profile.open', { host: entry.host, guildId: entry.full.guild.id, userId: m.author_id, anchor: e.currentTarget })}>
              <Avatar userId={m.author_id} host={entry.host} sha256={author?.avatar_sha256 ?? null} name={name} size={40} />
            </button>
            <header className="message-head">
              <bdi className="message-author">{name}</bdi>
              <time className="message-time" dateTime={new Date(m.created_at_ms).toISOString()} title={fullDateTime(m.created_at_ms, lang)}>
                {when}
              </time>
            </header>
          </>
        )}
        <div className={['message-content', big ? 'emoji-only' : ''].filter(Boolean).join(' ')}>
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
            <span className="message-pinned" title={t('chat.pin.marker_date', { date: fullDate(m.pinned_at_ms, lang) })}>
              {' '}
              {t('chat.pin.marker')}
            </span>
          ) : null}
        </div>
      </article>
    </div>
  );
}

export function MessageView({ entry, channel }: { entry: GuildEntry; channel: Channel }) {
  const t = useT();
  const now = useNow();
  const ref: ChannelRef = useMemo(() => ({ host: entry.host, guildId: entry.full.guild.id, channelId: channel.id }), [entry.host, entry.full.guild.id, channel.id]);
  const key = channelKey(entry.host, channel.id);
  const w = useStore(guildStore, (s) => s.messages[key]) ?? EMPTY_WINDOW;
  const list = useRef<VirtuosoHandle>(null);
  const [atBottom, setAtBottom] = useState(true);
  const [olderFailed, setOlderFailed] = useState(false);
  useReadMarking(entry.host, channel.id, w.loaded ? (w.items.at(-1)?.id ?? null) : null, atBottom, w.hasNewer !== true);

  useEffect(() => {
    void loadFirst(ref);
  }, [ref]);

  // the first index moves down by what was added before the old first item
  const first = useRef({ index: FIRST_INDEX, firstId: null as string | null, epoch: 0 });
  const rows = useMemo(() => layoutRows(w.items, !w.hasMore), [w.items, w.hasMore]);
  const f = first.current;
  if (w.windowEpoch !== f.epoch) first.current = { index: FIRST_INDEX, firstId: w.items[0]?.id ?? null, epoch: w.windowEpoch };
  else if (f.firstId !== null && w.items.length && w.items[0]!.id < f.firstId) {
    const added = w.items.findIndex((m) => m.id >= f.firstId!);
    first.current = { index: f.index - (added < 0 ? w.items.length : added), firstId: w.items[0]!.id, epoch: f.epoch };
  } else if (f.firstId === null && w.items.length) first.current = { ...f, firstId: w.items[0]!.id };

  const older = useCallback(async () => {
    if (olderFailed) return;
    const r = await loadOlder(ref);
    if (r === 'failed') setOlderFailed(true);
  }, [ref, olderFailed]);

  // stable, so that the list does not remount its header and footer on every render
  const atStart = w.loaded && !w.hasMore;
  const components = useMemo(
    () => ({
      Header: () =>
        atStart ? (
          <div className="channel-start" data-testid="channel-start">
            <h2>{t('chat.empty.title', { channel: channel.name })}</h2>
            <p>{t('chat.start', { channel: channel.name })}</p>
          </div>
        ) : null,
      Footer: () => <PendingSends channelKey={key} />,
    }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [atStart, channel.name, key, t('chat.start', { channel: channel.name })],
  );

  if (!w.loaded && w.failed) {
    return (
      <div className="message-view message-load-failed" role="alert">
        <p>{t('chat.load.failed')}</p>
        <button type="button" className="button button-secondary button-sm" onClick={() => void loadFirst(ref)}>
          {t('chat.load.retry')}
        </button>
      </div>
    );
  }
  if (!w.loaded) return <div className="message-view message-loading" role="status">{t('chat.loading')}</div>;

  const detached = w.hasNewer === true;

  const showJump = detached || !atBottom;
  const jumpLabel = detached && w.newerArrived > 0 ? (w.newerArrived === 1 ? t('chat.new.jump_one') : t('chat.new.jump', { count: w.newerArrived })) : t('chat.jump.present');

  return (
    <div className="message-view" data-testid="message-view">
      {olderFailed ? (
        <button type="button" className="button button-secondary button-sm message-older-retry" onClick={() => setOlderFailed(false)}>
          {t('chat.load.retry')}
        </button>
      ) : null}
      <Virtuoso
        ref={list}
        className="message-list"
        aria-label={t('chat.list.label', { channel: channel.name })}
        data={rows}
        firstItemIndex={first.current.index}
        initialTopMostItemIndex={Math.max(0, rows.length - 1)}
        increaseViewportBy={{ top: KEEP_ABOVE_PX, bottom: KEEP_BELOW_PX }}
        computeItemKey={(_, row) => row.message.id}
        followOutput={(bottom) => (!detached && (bottom || Date.now() - lastSentAt < FOLLOW_AFTER_SEND_MS) ? 'auto' : false)}
        atBottomStateChange={setAtBottom}
        startReached={() => void older()}
        endReached={() => {
          if (detached) void loadNewer(ref);
        }}
        components={components}
        itemContent={(_, row) => <MessageRow row={row} entry={entry} now={now} />}
      />
      {showJump ? (
        <button
          type="button"
          className="button button-primary button-sm jump-present"
          data-testid="jump-present"
          onClick={async () => {
            if (detached) await backToPresent(ref);
            list.current?.scrollToIndex({ index: 'LAST', align: 'end' });
            invokeCommand('composer.focus', {});
          }}
        >
          {jumpLabel}
        </button>
      ) : null}
    </div>
  );
}
