import { Home, Plus, LogIn } from 'lucide-react';
import { memo } from 'react';
import { useStore } from '../../app/observable';
import { appStore } from '../../app/store';
import { useT } from '../../i18n/useT';
import { accountDoc } from './accountStore';
import { invokeCommand } from './bus';
import { useGuildSubscription } from './hooks';
import { applySelection, openGuild } from './selection';
import { guildStore, type HostRecord } from './store';
import { guildKey } from './types';
import { countText, useGuildUnread } from '../mentions';

const segmenter = typeof Intl.Segmenter === 'function' ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;

function firstGrapheme(word: string): string {
  if (!segmenter) return [...word][0] ?? '';
  for (const s of segmenter.segment(word)) return s.segment;
  return '';
}

// The first grapheme of each of the first two words, upper-cased.
export function initials(name: string): string {
  const words = name.trim().split(/\s+/).filter(Boolean).slice(0, 2);
  const out = words.map((w) => firstGrapheme(w).toUpperCase()).join('');
  return out === '' ? '?' : out;
}

// "Unread messages" as the tail of a name: "Night Owls, unread messages".
const lowerFirst = (s: string) => s.charAt(0).toLocaleLowerCase() + s.slice(1);

export function isOffline(stale: boolean, host: HostRecord | undefined): boolean {
  return stale || (host !== undefined && host.state !== 'ready');
}

// Drawn again only when what it shows changes, not on every event of its guild.
const GuildButton = memo(function GuildButton({ host: origin, guildId, name, stale, selected }: { host: string; guildId: string; name: string; stale: boolean; selected: boolean }) {
  const t = useT();
  const host = useStore(guildStore, (s) => s.hosts[origin]);
  const muted = useStore(accountDoc, (d) => d.mutedGuilds[guildKey(origin, guildId)] === true);
  const offline = isOffline(stale, host);
  const unread = useGuildUnread(origin, guildId);
  let label = name;
  if (unread.mentions > 0) label += `, ${t(unread.mentions === 1 ? 'guilds.rail.badge_mentions_one' : 'guilds.rail.badge_mentions_many', { count: unread.mentions })}`;
  else if (unread.unread && !selected) label += `, ${lowerFirst(t('guilds.rail.badge_unread'))}`;
  if (offline) label += ` (${t('connection.offline')})`;
  if (muted) label += ` (${t('notifications.mute.guild_state')})`;
  return (
    <button
      type="button"
      className={['rail-guild', selected ? 'selected' : '', offline ? 'offline' : '', unread.unread && !selected ? 'unread' : ''].filter(Boolean).join(' ')}
      aria-label={label}
      aria-current={selected ? 'page' : undefined}
      data-testid="rail-guild"
      data-ctx="guild"
      data-ctx-host={origin}
      data-ctx-guild-id={guildId}
      onClick={() => openGuild({ host: origin, guild_id: guildId })}
    >
      <span aria-hidden="true">{initials(name)}</span>
      {offline ? <span className="rail-offline" aria-hidden="true" /> : null}
      {unread.mentions > 0 ? (
        <span className="rail-badge" aria-hidden="true" data-testid="rail-badge">
          {countText(unread.mentions)}
        </span>
      ) : null}
    </button>
  );
});

export function Rail() {
  useGuildSubscription();
  const t = useT();
  const order = useStore(guildStore, (s) => s.order);
  const guilds = useStore(guildStore, (s) => s.guilds);
  const sel = useStore(appStore, (s) => s.selection.guild);
  const selKey = sel ? guildKey(sel.host, sel.guild_id) : null;
  return (
    <div className="guild-rail" role="navigation" aria-label={t('guilds.rail.label')} data-testid="guild-rail">
      <button type="button" className={['rail-guild', 'rail-home', sel ? '' : 'selected'].filter(Boolean).join(' ')} aria-label={t('guilds.rail.home')} onClick={() => applySelection({ guild: null, channelId: null })}>
        <Home size={22} aria-hidden="true" />
      </button>
      <hr className="rail-separator" />
      {order.map((k) => {
        const e = guilds[k];
        return e ? <GuildButton key={k} host={e.host} guildId={e.full.guild.id} name={e.full.guild.name} stale={e.stale === true} selected={k === selKey} /> : null;
      })}
      <button type="button" className="rail-guild rail-action" aria-label={t('guilds.rail.create')} onClick={() => invokeCommand('guild.create.open', {})}>
        <Plus size={22} aria-hidden="true" />
      </button>
      <button type="button" className="rail-guild rail-action" aria-label={t('guilds.rail.join')} onClick={() => invokeCommand('join.open', { text: '' })}>
        <LogIn size={22} aria-hidden="true" />
      </button>
    </div>
  );
}
