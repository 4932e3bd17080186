import { Pin, Search, UserPlus, Users, X } from 'lucide-react';
import { Fragment, useEffect, useRef, type ReactNode } from 'react';
import { useStore } from '../../app/observable';
import { prefsStore, updatePrefs } from '../../bridge/prefs';
import { useLanguage, useT } from '../../i18n/useT';
import { displayLabel } from '../../ui/Name';
import { invokeCommand } from '../guilds/bus';
import { effectivePerms, has, Perm } from '../guilds/perms';
import { guildStore, type GuildEntry } from '../guilds/store';
import { channelKey, guildKey, type Channel } from '../guilds/types';
import { Markdown } from '../markdown';
import { jumpToMessage, messageRights, resolveMentions, togglePin } from './actions';
import { dateText, fullDateTime, timeText } from './format';
import { closePins, closeSearch, editSearch, loadMoreResults, openPins, openSearch, pinsStore, runSearch, searchStore } from './panels';
import { highlightRanges } from './search';
import type { Message } from './types';

// A search runs this long after the last edit.
const SEARCH_DEBOUNCE_MS = 400;
const RESULT_CHARS = 240;

function When({ at }: { at: number }) {
  const lang = useLanguage();
  return (
    <time className="panel-time" dateTime={new Date(at).toISOString()} title={fullDateTime(at, lang)}>
      {dateText(at, lang)} {timeText(at, lang)}
    </time>
  );
}

function Highlighted({ text, words }: { text: string; words: readonly string[] }) {
  const ranges = highlightRanges(text, words);
  const out: ReactNode[] = [];
  let last = 0;
  for (const [a, b] of ranges) {
    out.push(<Fragment key={`t${a}`}>{text.slice(last, a)}</Fragment>, <mark key={`m${a}`}>{text.slice(a, b)}</mark>);
    last = b;
  }
  out.push(<Fragment key="end">{text.slice(last)}</Fragment>);
  return <>{out}</>;
}

function ResultRow({ entry, m, words }: { entry: GuildEntry; m: Message; words: readonly string[] }) {
  const t = useT();
  const author = entry.full.members.find((x) => x.user_id === m.author_id);
  const channel = entry.full.channels.find((c) => c.id === m.channel_id);
  const text = Array.from(resolveMentions(m.content, entry.full.members, t('chat.message.unknown_author'))).slice(0, RESULT_CHARS).join('');
  return (
    <li>
      <button type="button" className="panel-result" onClick={() => void jumpToMessage(entry.host, m.channel_id, m.id)} data-testid="search-result">
        <span className="panel-result-head">
          <bdi className="panel-author">{author ? displayLabel(author) : t('chat.message.unknown_author')}</bdi>
          {channel ? <span className="panel-channel">#{channel.name}</span> : null}
          <When at={m.created_at_ms} />
          {m.pinned_at_ms ? <span className="message-pinned">{t('chat.pin.marker')}</span> : null}
        </span>
        <span className="panel-result-text">
          <Highlighted text={text} words={words} />
        </span>
      </button>
    </li>
  );
}

export function SearchPanel() {
  const t = useT();
  const s = useStore(searchStore);
  const entry = useStore(guildStore, (g) => (s.host && s.guildId ? g.guilds[guildKey(s.host, s.guildId)] : undefined));
  const field = useRef<HTMLInputElement>(null);
  const edited = useRef(false);

  useEffect(() => {
    field.current?.focus();
  }, [s.focusSeq]);
  useEffect(() => {
    if (!edited.current) return;
    const id = setTimeout(() => runSearch(false), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(id);
  }, [s.input]);

  if (!s.open || !entry) return null;
  return (
    <section
      className="side-panel search-panel"
      aria-label={t('chat.search.title')}
      data-testid="search-panel"
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.preventDefault();
          closeSearch();
          invokeCommand('composer.focus', {});
        }
      }}
    >
      <header className="side-panel-head">
        <input
          ref={field}
          type="search"
          className="input"
          value={s.input}
          aria-label={t('chat.search.label')}
          placeholder={t('chat.search.placeholder')}
          onChange={(e) => {
            edited.current = true;
            editSearch(e.target.value);
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              runSearch(true);
            }
          }}
          data-testid="search-field"
        />
        <button type="button" className="icon-button sm" aria-label={t('chat.search.close')} onClick={closeSearch}>
          <X size={16} aria-hidden="true" />
        </button>
      </header>
      <p className="side-panel-hint">{t('chat.search.help')}</p>
      {s.status === 'loading' && s.results.length === 0 ? <p role="status">{t('chat.search.loading')}</p> : null}
      {s.status === 'error' && s.error ? (
        <p role="alert" className="side-panel-error" data-testid="search-error">
          {t(s.error.key, s.error.vars)}
        </p>
      ) : null}
      {s.status === 'done' && s.results.length === 0 ? <p>{t('chat.search.none')}</p> : null}
      {s.results.length ? (
        <ul className="panel-list" aria-label={t('chat.search.results', { count: s.results.length })}>
          {s.results.map((m) => (
            <ResultRow key={m.id} entry={entry} m={m} words={s.shownText} />
          ))}
        </ul>
      ) : null}
      {s.hasMore ? (
        <button type="button" className="button button-secondary button-sm" disabled={s.status === 'loading'} onClick={loadMoreResults}>
          {t('chat.search.more')}
        </button>
      ) : null}
    </section>
  );
}

function PinRow({ entry, channel, m }: { entry: GuildEntry; channel: Channel; m: Message }) {
  const t = useT();
  const author = entry.full.members.find((x) => x.user_id === m.author_id);
  const canPin = messageRights(entry, channel, m).pin;
  return (
    <li className="panel-pin" data-testid="pin-row">
      <span className="panel-result-head">
        <bdi className="panel-author">{author ? displayLabel(author) : t('chat.message.unknown_author')}</bdi>
        <When at={m.created_at_ms} />
      </span>
      <div className="panel-result-text">{m.content ? <Markdown source={m.content} /> : t('chat.pins.files', { count: (m.attachments ?? []).length })}</div>
      <span className="panel-pin-actions">
        <button
          type="button"
          className="button button-secondary button-sm"
          onClick={() => {
            closePins();
            void jumpToMessage(entry.host, m.channel_id, m.id);
          }}
        >
          {t('chat.pins.jump')}
        </button>
        {canPin ? (
          <button type="button" className="button button-quiet button-sm" onClick={() => void togglePin(entry, m)}>
            {t('chat.pin.unpin')}
          </button>
        ) : null}
      </span>
    </li>
  );
}

export function PinsPanel() {
  const t = useT();
  const p = useStore(pinsStore);
  const entry = useStore(guildStore, (g) => (p ? Object.values(g.guilds).find((e) => e.host === p.host && e.full.channels.some((c) => c.id === p.channelId)) : undefined));
  const pins = useStore(guildStore, (g) => (p ? g.pins[channelKey(p.host, p.channelId)] : undefined));
  if (!p || !entry) return null;
  const channel = entry.full.channels.find((c) => c.id === p.channelId)!;
  return (
    <section className="side-panel pins-panel" aria-label={t('chat.pins.title')} data-testid="pins-panel" onKeyDown={(e) => e.key === 'Escape' && closePins()}>
      <header className="side-panel-head">
        <h2>{t('chat.pins.title')}</h2>
        <button type="button" className="icon-button sm" aria-label={t('app.dialog.close')} onClick={closePins}>
          <X size={16} aria-hidden="true" />
        </button>
      </header>
      {p.status === 'loading' ? <p role="status">{t('chat.pins.loading')}</p> : null}
      {p.status === 'error' && p.error ? (
        <p role="alert" className="side-panel-error">
          {t(p.error)}
        </p>
      ) : null}
      {p.status === 'done' && (pins ?? []).length === 0 ? <p>{t('chat.pins.empty')}</p> : null}
      {p.status === 'done' && pins?.length ? (
        <ul className="panel-list">
          {pins.map((m) => (
            <PinRow key={m.id} entry={entry} channel={channel} m={m} />
          ))}
        </ul>
      ) : null}
    </section>
  );
}

// The members area: a panel while one is open.
export function useSidePanel(): 'search' | 'pins' | null {
  const search = useStore(searchStore, (s) => s.open);
  const pins = useStore(pinsStore, (p) => p !== null);
  return search ? 'search' : pins ? 'pins' : null;
}

export function HeaderTools({ entry, channel }: { entry: GuildEntry; channel: Channel }) {
  const t = useT();
  const collapsed = useStore(prefsStore, (p) => p.membersCollapsed);
  const panel = useSidePanel();
  const canInvite = has(effectivePerms(entry.full, entry.myUserId, channel), Perm.invite);
  return (
    <div className="channel-header-tools">
      {canInvite ? (
        <button type="button" className="icon-button" aria-label={t('chat.empty.invite')} title={t('chat.empty.invite')} onClick={() => invokeCommand('invite.open', { host: entry.host, guildId: entry.full.guild.id })}>
          <UserPlus size={18} aria-hidden="true" />
        </button>
      ) : null}
      <button type="button" className="icon-button" aria-label={t('chat.pins.open')} title={t('chat.pins.open')} aria-pressed={panel === 'pins'} onClick={() => (panel === 'pins' ? closePins() : void openPins(entry.host, channel.id))} data-testid="pins-toggle">
        <Pin size={18} aria-hidden="true" />
      </button>
      <button type="button" className="icon-button" aria-label={t('chat.search.open')} title={t('chat.search.open')} aria-pressed={panel === 'search'} onClick={() => (panel === 'search' ? closeSearch() : openSearch(entry.host, entry.full.guild.id, channel.id))} data-testid="search-toggle">
        <Search size={18} aria-hidden="true" />
      </button>
      <button type="button" className="icon-button" aria-label={t('guilds.header.members_toggle')} title={t('guilds.header.members_toggle')} aria-pressed={!collapsed} onClick={() => updatePrefs({ membersCollapsed: !collapsed })}>
        <Users size={18} aria-hidden="true" />
      </button>
    </div>
  );
}
