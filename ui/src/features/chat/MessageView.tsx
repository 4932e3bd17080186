import { useCallback, useEffect, useMemo, useRef, useState, type DragEvent as ReactDragEvent, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { Virtuoso, type VirtuosoHandle } from 'react-virtuoso';
import { useStore } from '../../app/observable';
import { useT } from '../../i18n/useT';
import { isEditable } from '../../app/globals';
import { openLayers } from '../../ui/layers';
import { openMenuAt } from '../../ui/ContextMenu';
import { accountDoc } from '../guilds/accountStore';
import { useReadMarking } from '../mentions';
import { invokeCommand } from '../guilds/bus';
import type { GuildEntry } from '../guilds/store';
import { guildStore } from '../guilds/store';
import { channelKey, type Channel } from '../guilds/types';
import { layoutRows } from './grouping';
import { askDelete, messageRights, startEdit } from './actions';
import { MessageRow } from './MessageRow';
import { effectivePerms, has, isReadOnly, Perm } from '../guilds/perms';
import type { Message } from './types';
import { chatView, messageKey, patchView } from './view';
import { backToPresent, loadFirst, loadNewer, loadOlder, type ChannelRef } from './loader';
import { EMPTY_WINDOW } from './windows';
import { PendingSends } from './Pending';

// Prepending moves the first index down; starting high leaves room for that.
export const FIRST_INDEX = 1_000_000;
const KEEP_ABOVE_PX = 400;
const KEEP_BELOW_PX = 200;
// After sending, the list follows even when it was not at the bottom.
const FOLLOW_AFTER_SEND_MS = 2000;
// how far above the newest line still counts as being there
const PIN_SLACK_PX = 8;
// how long after a size change the list's own scroll corrections go on
const SETTLE_MS = 250;
// A list just opened at the newest line goes on placing itself for a while
// after its first scroll (its header and items measured late on a busy
// machine); until the reader moves, its scrolls up are put back.
const OPENING_MS = 10_000;
const OPENING_AT_FIRST_SCROLL = -1;

const READER_MOVES = ['wheel', 'touchstart', 'pointerdown', 'keydown'] as const;
// A scroll to the oldest line this soon after the reader's last move is theirs.
const READER_ACTIVE_MS = 1500;
// Older messages put before the first one take an estimated height until
// drawn, and the list makes up for the difference only while it scrolls up:
// a page that comes after the reader stopped would shift what they read. The
// message at the top of the view is held in place until the reader moves or
// the list has been still this long.
const HOLD_QUIET_MS = 500;
const HOLD_QUIET_FRAMES = 10;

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

// What the composer asks of the list of its channel.
export interface ListOps {
  page: (dir: 1 | -1) => void;
  toStart: () => void;
  toEnd: () => void;
  editLastOwn: () => boolean;
}
export const listOps = new Map<string, ListOps>();

const FLASH_MS = 1600;
// Older messages are looked for a moment after the first item or the window changes.
const OLDER_CHECK_MS = 250;
const PAGE_SHARE = 0.9;
const MIN_PAGE_PX = 40;

const focused = () => document.visibilityState === 'visible' && document.hasFocus();

function useLastRead(key: string): string | null {
  const read = () => accountDoc.get().lastRead[key] ?? null;
  const [mark, setMark] = useState(read);
  useEffect(() => {
    setMark(read());
    // read again only when the user may have looked away
    const again = () => {
      if (!focused()) setMark(read());
    };
    window.addEventListener('blur', again);
    document.addEventListener('visibilitychange', again);
    return () => {
      window.removeEventListener('blur', again);
      document.removeEventListener('visibilitychange', again);
    };
  }, [key]); // eslint-disable-line react-hooks/exhaustive-deps
  return mark;
}

// The first message newer than the read mark that someone else wrote.
export function newMarkerId(items: readonly Message[], lastRead: string | null, me: string): string | null {
  if (lastRead === null) return null;
  return items.find((m) => m.id > lastRead && m.author_id !== me)?.id ?? null;
}

// The first message whose lower edge is inside the view, and how far its top is from the view's.
function topOfView(el: HTMLElement | null): { id: string; offset: number; since: number } | null {
  if (!el) return null;
  const top = el.getBoundingClientRect().top;
  for (const msg of el.querySelectorAll<HTMLElement>('[data-message-id]')) {
    const r = msg.getBoundingClientRect();
    if (r.bottom > top) return { id: msg.dataset.messageId!, offset: r.top - top, since: performance.now() };
  }
  return null;
}

export function MessageView({ entry, channel }: { entry: GuildEntry; channel: Channel }) {
  const t = useT();
  const now = useNow();
  const ref: ChannelRef = useMemo(() => ({ host: entry.host, guildId: entry.full.guild.id, channelId: channel.id }), [entry.host, entry.full.guild.id, channel.id]);
  const key = channelKey(entry.host, channel.id);
  const w = useStore(guildStore, (s) => s.messages[key]) ?? EMPTY_WINDOW;
  const list = useRef<VirtuosoHandle>(null);
  const scroller = useRef<HTMLElement | null>(null);
  const [atBottom, setAtBottom] = useState(true);
  // At the newest line until the reader moves away: content that grows
  // there (a picture, an embed) keeps the view on it.
  const pinned = useRef(true);
  const detachedNow = useRef(false);
  // Until then the list may still be correcting its own scroll position.
  const settling = useRef(0);
  const opening = useRef(0);
  const readerAt = useRef(-Infinity);
  const hold = useRef<{ id: string; offset: number; since: number } | null>(null);
  const toBottom = useCallback(() => {
    const el = scroller.current;
    if (!el || !pinned.current || detachedNow.current) return;
    if (el.scrollHeight - el.scrollTop - el.clientHeight > 1) el.scrollTop = el.scrollHeight;
  }, []);
  // The list or its viewport changed size (a picture came in, the composer
  // grew): a reader at the newest line stays there.
  const [keepDown] = useState(
    () =>
      new ResizeObserver(() => {
        settling.current = performance.now() + SETTLE_MS;
        toBottom();
      }),
  );
  // The list keeps its own items at the newest line, but not its header (the
  // channel's start, whose invite button comes with the members) or footer
  // (the pending sends). Their growth moves nothing the list corrects, so it
  // opens no settling time: a reader's scroll just after stays a scroll.
  const [keepDownParts] = useState(() => new ResizeObserver(() => toBottom()));
  useEffect(
    () => () => {
      keepDown.disconnect();
      keepDownParts.disconnect();
    },
    [keepDown, keepDownParts],
  );
  // Observing again is a no-op; a part the list made anew is picked up after
  // the render that made it.
  const observeParts = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    keepDown.observe(el);
    const viewport = el.firstElementChild;
    if (!viewport) return;
    keepDown.observe(viewport);
    for (const part of viewport.children) if (!/^virtuoso-(top-)?item-list$/.test(part.getAttribute('data-testid') ?? '')) keepDownParts.observe(part);
  }, [keepDown, keepDownParts]);
  useEffect(observeParts);
  // Leaving the newest line unpins, except for the list's own corrections
  // just after a size change, which are put back.
  const onScroll = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    if (opening.current === OPENING_AT_FIRST_SCROLL) opening.current = performance.now() + OPENING_MS;
    if (el.scrollHeight - el.scrollTop - el.clientHeight <= PIN_SLACK_PX) pinned.current = true;
    else if (pinned.current && performance.now() < Math.max(settling.current, opening.current)) requestAnimationFrame(toBottom);
    else pinned.current = false;
  }, [toBottom]);
  // what the reader does to scroll ends the opening at once
  const readerMoved = useCallback(() => {
    opening.current = 0;
    readerAt.current = performance.now();
  }, []);
  const [olderFailed, setOlderFailed] = useState(false);
  const [dragging, setDragging] = useState(false);
  const initial = useRef<{ epoch: number; at: { index: number; align: 'center' | 'end' } | null }>({ epoch: -1, at: null });
  const lastRead = useLastRead(key);
  const me = entry.myUserId;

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
    // read before the list draws the new page
    hold.current = pinned.current ? null : topOfView(scroller.current);
  } else if (f.firstId === null && w.items.length) first.current = { ...f, firstId: w.items[0]!.id };
  const firstIndex = first.current.index;
  const marker = newMarkerId(w.items, lastRead, me);

  useEffect(() => {
    const held = hold.current;
    if (!held) return;
    let frame = 0;
    let still = 0;
    let quietSince = performance.now();
    const step = () => {
      const el = scroller.current;
      const msg = el?.querySelector(`[data-message-id="${CSS.escape(held.id)}"]`);
      if (!el || !msg || pinned.current || readerAt.current > held.since) {
        hold.current = null;
        return;
      }
      const delta = msg.getBoundingClientRect().top - el.getBoundingClientRect().top - held.offset;
      if (Math.abs(delta) >= 1) {
        el.scrollTop += delta;
        still = 0;
        quietSince = performance.now();
      } else if (++still >= HOLD_QUIET_FRAMES && performance.now() - quietSince >= HOLD_QUIET_MS) {
        hold.current = null;
        return;
      }
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [firstIndex]);
  const detached = w.hasNewer === true;
  detachedNow.current = detached;

  const older = useCallback(async () => {
    if (olderFailed) return;
    const r = await loadOlder(ref);
    if (r === 'failed') setOlderFailed(true);
  }, [ref, olderFailed]);

  // while the newest message is in view and the user is here, the channel is read
  const newest = w.items.at(-1)?.id ?? null;
  useReadMarking(entry.host, channel.id, w.loaded ? newest : null, atBottom, !detached);

  // the messages that came while the list was scrolled up
  const seenAtBottom = useRef<string | null>(newest);
  if (atBottom && !detached) seenAtBottom.current = newest;
  const unseen = detached ? w.newerArrived : w.items.filter((m) => seenAtBottom.current !== null && m.id > seenAtBottom.current && m.author_id !== me).length;

  // checked a moment after the window changes, for a first item already in view
  useEffect(() => {
    if (!w.loaded || !w.hasMore) return;
    const id = setTimeout(() => {
      const el = scroller.current?.querySelector(`[data-message-id="${w.items[0]?.id}"]`);
      const box = scroller.current?.getBoundingClientRect();
      if (el && box && el.getBoundingClientRect().bottom > box.top) void older();
    }, OLDER_CHECK_MS);
    return () => clearTimeout(id);
  }, [w.items[0]?.id, w.windowEpoch, w.loaded, w.hasMore, older]); // eslint-disable-line react-hooks/exhaustive-deps

  const focusMessage = useCallback(
    (id: string, align: 'center' | 'start' | 'end' = 'center') => {
      const i = w.items.findIndex((m) => m.id === id);
      if (i < 0) return;
      readerMoved();
      list.current?.scrollToIndex({ index: i, align });
      // the list may draw the item a few frames later, or draw it again once measured
      let held = 0;
      const tryFocus = (n: number) => {
        const el = scroller.current?.querySelector<HTMLElement>(`[data-message-id="${id}"]`);
        // focus already inside the message (its editor) is not taken away
        if (el && el.contains(document.activeElement)) held++;
        else if (el) el.focus({ preventScroll: true });
        if (held < 3 && n > 0) requestAnimationFrame(() => tryFocus(n - 1));
      };
      requestAnimationFrame(() => tryFocus(30));
    },
    [w.items],
  );

  // jump requests: centre, focus and flash the message
  const jump = useStore(chatView, (v) => (v.jump?.channelKey === key ? v.jump : null));
  useEffect(() => {
    if (!jump || !w.items.some((m) => m.id === jump.messageId)) return;
    focusMessage(jump.messageId);
    const mkey = messageKey(key, jump.messageId);
    patchView({ flash: mkey, jump: null });
    const id = setTimeout(() => chatView.get().flash === mkey && patchView({ flash: null }), FLASH_MS);
    return () => clearTimeout(id);
  }, [jump, w.items, focusMessage, key]);

  const onKey = useCallback(
    (e: ReactKeyboardEvent<HTMLElement>, m: Message) => {
      const i = w.items.findIndex((x) => x.id === m.id);
      const rights = messageRights(entry, channel, m);
      const plain = !e.ctrlKey && !e.altKey && !e.metaKey;
      switch (e.key) {
        case 'ArrowUp':
          if (i > 0) focusMessage(w.items[i - 1]!.id, 'start');
          else void older();
          break;
        case 'ArrowDown':
          if (i < w.items.length - 1) focusMessage(w.items[i + 1]!.id, 'end');
          else invokeCommand('composer.focus', {});
          break;
        case 'Home':
          if (w.items[0]) focusMessage(w.items[0].id, 'start');
          break;
        case 'End':
          if (w.items.length) focusMessage(w.items.at(-1)!.id, 'end');
          break;
        case 'Enter': {
          const r = e.currentTarget.getBoundingClientRect();
          openMenuAt(e.currentTarget, { x: r.left + 24, y: r.top + 24 }, true, t);
          break;
        }
        case 'e':
        case 'E':
          if (!plain || !rights.edit) return;
          startEdit(messageKey(key, m.id));
          break;
        case 'Delete':
        case 'Backspace':
          if (!rights.delete) return;
          askDelete(messageKey(key, m.id));
          break;
        case 'r':
        case 'R':
          if (!plain || !rights.reply) return;
          invokeCommand('composer.reply', { host: entry.host, guildId: entry.full.guild.id, channelId: channel.id, messageId: m.id });
          break;
        default:
          return;
      }
      e.preventDefault();
    },
    [w.items, entry, channel, key, focusMessage, older, t],
  );

  useEffect(() => {
    const ops: ListOps = {
      page: (dir) => {
        readerMoved();
        const h = scroller.current?.clientHeight ?? 0;
        scroller.current?.scrollBy({ top: dir * Math.max(MIN_PAGE_PX, h * PAGE_SHARE) });
      },
      toStart: () => {
        readerMoved();
        list.current?.scrollToIndex({ index: 0, align: 'start' });
      },
      toEnd: () => list.current?.scrollToIndex({ index: 'LAST', align: 'end' }),
      editLastOwn: () => {
        const mine = [...w.items].reverse().find((m) => m.author_id === me);
        if (!mine) return false;
        startEdit(messageKey(key, mine.id));
        focusMessage(mine.id, 'end');
        return true;
      },
    };
    listOps.set(key, ops);
    return () => {
      if (listOps.get(key) === ops) listOps.delete(key);
    };
  }, [key, w.items, me, focusMessage]);

  // Ctrl+F searches the guild from this channel
  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey || e.key.toLowerCase() !== 'f') return;
      if (openLayers().some((l) => l.kind === 'modal' || l.kind === 'settings')) return;
      e.preventDefault();
      invokeCommand('search.open', { host: entry.host, guildId: entry.full.guild.id, channelId: channel.id });
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [entry.host, entry.full.guild.id, channel.id]);

  const canInvite = has(effectivePerms(entry.full, me, channel), Perm.invite);
  const lonely = entry.full.members.length <= 1;
  const readOnly = isReadOnly(entry.full, channel);
  // stable, so that the list does not remount its header and footer on every render
  const atStart = w.loaded && !w.hasMore;
  const components = useMemo(
    () => ({
      Header: () =>
        atStart ? (
          <div className="channel-start" data-testid="channel-start">
            <h2>{t('chat.empty.title', { channel: channel.name })}</h2>
            <p>{readOnly ? t('chat.empty.readonly') : t('chat.start', { channel: channel.name })}</p>
            {lonely && canInvite ? (
              <button type="button" className="button button-secondary button-sm" onClick={() => invokeCommand('invite.open', { host: entry.host, guildId: entry.full.guild.id })}>
                {t('chat.empty.invite')}
              </button>
            ) : null}
          </div>
        ) : null,
      Footer: () => <PendingSends channelKey={key} />,
    }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [atStart, channel.name, key, readOnly, lonely, canInvite, t('chat.start', { channel: channel.name })],
  );

  const hasFiles = (e: ReactDragEvent) => Array.from(e.dataTransfer?.types ?? []).includes('Files');
  const dropProps = {
    onDragOver: (e: ReactDragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'copy';
      setDragging(true);
    },
    onDragLeave: (e: ReactDragEvent) => {
      if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setDragging(false);
    },
    onDrop: (e: ReactDragEvent) => {
      setDragging(false);
      if (!hasFiles(e)) return;
      e.preventDefault();
      invokeCommand('composer.addFiles', { host: entry.host, channelId: channel.id, files: Array.from(e.dataTransfer.files) });
    },
    // a printable key typed in the view goes to the composer
    onKeyDown: (e: ReactKeyboardEvent) => {
      const altGr = e.getModifierState?.('AltGraph');
      if (e.key.length !== 1 || ((e.ctrlKey || e.altKey || e.metaKey) && !altGr) || isEditable(e.target)) return;
      if (e.key === ' ' && (e.target as Element).closest('button, [role="button"], a, [role="menuitem"], summary')) return;
      invokeCommand('composer.focus', {});
    },
  };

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

  // a list rebuilt for a jump opens on its target, any other at the newest message's last line; kept for the life of the epoch
  const jumpIndex = jump ? w.items.findIndex((m) => m.id === jump.messageId) : -1;
  if (initial.current.epoch !== w.windowEpoch || initial.current.at === null) {
    initial.current = { epoch: w.windowEpoch, at: jumpIndex >= 0 ? { index: jumpIndex, align: 'center' } : { index: Math.max(0, rows.length - 1), align: 'end' } };
    pinned.current = jumpIndex < 0;
    opening.current = pinned.current ? OPENING_AT_FIRST_SCROLL : 0;
  }
  const showJump = detached || !atBottom;
  const jumpLabel = unseen > 0 ? (unseen === 1 ? t('chat.new.jump_one') : t('chat.new.jump', { count: unseen })) : t('chat.jump.present');

  return (
    <div className="message-view" data-testid="message-view" {...dropProps}>
      {olderFailed ? (
        <button type="button" className="button button-secondary button-sm message-older-retry" onClick={() => setOlderFailed(false)}>
          {t('chat.load.retry')}
        </button>
      ) : null}
      <Virtuoso
        ref={list}
        scrollerRef={(el) => {
          const next = el instanceof HTMLElement ? el : null;
          if (next === scroller.current) return;
          scroller.current?.removeEventListener('scroll', onScroll);
          for (const type of READER_MOVES) scroller.current?.removeEventListener(type, readerMoved);
          next?.addEventListener('scroll', onScroll, { passive: true });
          for (const type of READER_MOVES) next?.addEventListener(type, readerMoved, { passive: true });
          scroller.current = next;
          keepDown.disconnect();
          keepDownParts.disconnect();
          observeParts();
        }}
        className="message-list"
        aria-label={t('chat.list.label', { channel: channel.name })}
        data={rows}
        firstItemIndex={firstIndex}
        key={w.windowEpoch}
        initialTopMostItemIndex={initial.current.at!}
        increaseViewportBy={{ top: KEEP_ABOVE_PX, bottom: KEEP_BELOW_PX }}
        computeItemKey={(_, row) => row.message.id}
        followOutput={(bottom) => (!detached && (bottom || Date.now() - lastSentAt < FOLLOW_AFTER_SEND_MS) ? 'auto' : false)}
        atBottomStateChange={(bottom) => {
          setAtBottom(bottom);
          if (bottom) pinned.current = true;
        }}
        startReached={() => {
          // a reader who scrolled to the oldest line of a long channel is not at
          // the newest one, whatever the list's own corrections say; in a short
          // one they can be at both. The list reaching its start by itself (a
          // short channel opening) leaves the pin alone: its content may have
          // grown a moment before the observers put the view back down.
          const el = scroller.current;
          const byReader = performance.now() - readerAt.current < READER_ACTIVE_MS;
          if (byReader && (!el || el.scrollHeight - el.scrollTop - el.clientHeight > PIN_SLACK_PX)) pinned.current = false;
          void older();
        }}
        endReached={() => {
          if (detached) void loadNewer(ref);
        }}
        components={components}
        itemContent={(_, row) => <MessageRow row={row} entry={entry} channel={channel} now={now} newDivider={row.message.id === marker} onKey={onKey} />}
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
      {dragging ? (
        <div className="drop-overlay" data-testid="drop-overlay">
          <strong>{t('chat.drop.hint')}</strong>
          <span>{t('chat.drop.title', { channel: channel.name })}</span>
        </div>
      ) : null}
    </div>
  );
}
