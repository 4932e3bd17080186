import { BellOff, ChevronDown, ChevronRight, Hash, Lock, Pencil, Plus, UserPlus, Volume2 } from 'lucide-react';
import { memo } from 'react';
import { useStore } from '../../app/observable';
import { useT } from '../../i18n/useT';
import { openMenuAt } from '../../ui/ContextMenu';
import { accountDoc, setEntry } from './accountStore';
import { invokeCommand } from './bus';
import { channelColor, groupChannels, type ChannelGroup } from './channels';
import { useGuildSubscription, useSelectedChannelId, useSelectedGuild } from './hooks';
import { effectivePerms, has, isReadOnly, Perm } from './perms';
import { selectByUser } from './selection';
import type { GuildEntry } from './store';
import { channelKey, type Channel } from './types';
import { voiceParticipants } from './voiceSlot';
import { countText, useChannelUnread, useCategoryUnread } from '../mentions';

function MentionBadge({ count, className, keys }: { count: number; className: string; keys: 'channels' | 'categories' }) {
  const t = useT();
  return (
    <span className={className} aria-label={t(count === 1 ? `guilds.${keys}.badge_mentions_one` : `guilds.${keys}.badge_mentions_many`, { count })} data-testid="mention-badge">
      {countText(count)}
    </span>
  );
}

interface RowProps {
  host: string;
  guildId: string;
  channel: Channel;
  selected: boolean;
  canManage: boolean;
  readOnly: boolean;
  // voice: the people in the channel, and whether this user is one of them
  people: number;
  here: boolean;
}

// The guild's own values a row needs, worked out once by its list: a row
// whose channel and values are unchanged is not drawn again.
function rowProps(entry: GuildEntry, channel: Channel, selectedId: string | null, canManage: boolean): RowProps {
  let people = 0;
  let here = false;
  if (channel.kind === 'voice')
    for (const v of entry.full.voice_states) {
      if (v.channel_id !== channel.id) continue;
      people++;
      if (v.user_id === entry.myUserId) here = true;
    }
  return { host: entry.host, guildId: entry.full.guild.id, channel, selected: channel.id === selectedId, canManage, readOnly: channel.kind === 'text' && isReadOnly(entry.full, channel), people, here };
}

const ChannelRow = memo(function ChannelRow({ host, guildId, channel, selected, canManage, readOnly, people, here }: RowProps) {
  const t = useT();
  const muted = useStore(accountDoc, (d) => d.mutedChannels[channelKey(host, channel.id)] === true);
  const color = channelColor(channel);
  const ctx = { 'data-ctx': 'channel', 'data-ctx-host': host, 'data-ctx-guild-id': guildId, 'data-ctx-channel-id': channel.id };
  if (channel.kind === 'voice') {
    const label = here
      ? t('guilds.channels.voice_connected')
      : t(people === 0 ? 'guilds.channels.voice_join_zero' : people === 1 ? 'guilds.channels.voice_join_one' : 'guilds.channels.voice_join_many', { name: channel.name, count: people });
    const Participants = voiceParticipants();
    return (
      <li className="channel-row" {...ctx}>
        <button
          type="button"
          className="channel-button"
          aria-label={label}
          data-color={color ?? undefined}
          data-voice-channel={channel.id}
          onClick={(e) => invokeCommand('voice.join', { host, guildId, channelId: channel.id, keyboard: e.detail === 0 })}
        >
          <Volume2 size={16} aria-hidden="true" />
          <span className="channel-name">{channel.name}</span>
        </button>
        {canManage ? <EditButton host={host} guildId={guildId} channel={channel} /> : null}
        {Participants ? <Participants host={host} guildId={guildId} channelId={channel.id} /> : null}
      </li>
    );
  }
  if (channel.kind !== 'text') {
    return (
      <li className="channel-row">
        <button type="button" className="channel-button" disabled title={t('guilds.channels.unknown_kind')}>
          <span className="channel-name">{channel.name}</span>
          <span className="sr-only">{t('guilds.channels.unknown_kind')}</span>
        </button>
      </li>
    );
  }
  return <TextChannelRow host={host} guildId={guildId} channel={channel} selected={selected} canManage={canManage} readOnly={readOnly} muted={muted} color={color} ctx={ctx} />;
});

function TextChannelRow({ host, guildId, channel, selected, canManage, readOnly, muted, color, ctx }: { host: string; guildId: string; channel: Channel; selected: boolean; canManage: boolean; readOnly: boolean; muted: boolean; color: string | null; ctx: Record<string, string> }) {
  const t = useT();
  const unread = useChannelUnread(host, channel.id);
  const showUnread = unread.unread && !selected;
  return (
    <li className={['channel-row', selected ? 'selected' : '', showUnread ? 'unread' : ''].filter(Boolean).join(' ')} {...ctx}>
      <button
        type="button"
        className="channel-button"
        aria-current={selected ? 'page' : undefined}
        data-testid="channel-row"
        data-color={color ?? undefined}
        onClick={() => selectByUser({ guild: { host, guild_id: guildId }, channelId: channel.id })}
      >
        <Hash size={16} aria-hidden="true" />
        <span className="channel-name">{channel.name}</span>
        {readOnly ? <Lock size={12} aria-label={t('guilds.channels.readonly')} /> : null}
        {muted ? <BellOff size={12} aria-label={t('notifications.mute.channel_state')} /> : null}
        {showUnread && unread.mentions === 0 ? <span className="sr-only">{t('guilds.channels.badge_unread')}</span> : null}
        {unread.mentions > 0 ? <MentionBadge count={unread.mentions} className="channel-badge" keys="channels" /> : null}
      </button>
      {canManage ? <EditButton host={host} guildId={guildId} channel={channel} /> : null}
    </li>
  );
}

function EditButton({ host, guildId, channel }: { host: string; guildId: string; channel: Channel }) {
  const t = useT();
  return (
    <button type="button" className="channel-tool" aria-label={t('guilds.channels.edit_named', { name: channel.name })} onClick={() => invokeCommand('channel.edit', { host, guildId, channelId: channel.id })}>
      <Pencil size={12} aria-hidden="true" />
    </button>
  );
}

function Section({ titleKey, channels, ...rest }: { titleKey: string; channels: Channel[]; entry: GuildEntry; selectedId: string | null; canManage: boolean }) {
  const t = useT();
  return (
    <section className="channel-section">
      <h3 className="channel-section-title">{t(titleKey)}</h3>
      <ul className="channel-rows">
        {channels.map((c) => (
          <ChannelRow key={c.id} {...rowProps(rest.entry, c, rest.selectedId, rest.canManage)} />
        ))}
      </ul>
    </section>
  );
}

function Category({ group, entry, selectedId, canManage }: { group: ChannelGroup; entry: GuildEntry; selectedId: string | null; canManage: boolean }) {
  const t = useT();
  const cat = group.category!;
  const key = channelKey(entry.host, cat.id);
  const collapsed = useStore(accountDoc, (d) => d.collapsedCategories[key] === true);
  const all = [...group.text, ...group.voice, ...group.unknown];
  if (all.length === 0 && !canManage) return null;
  const here = (c: Channel) => c.id === selectedId || entry.full.voice_states.some((v) => v.channel_id === c.id && v.user_id === entry.myUserId);
  const shown = collapsed ? all.filter(here) : all;
  const toggle = (next: boolean) => setEntry('collapsedCategories', key, next ? true : undefined);
  return (
    <section className="channel-section channel-category" data-ctx="category" data-ctx-host={entry.host} data-ctx-guild-id={entry.full.guild.id} data-ctx-category-id={cat.id} data-color={channelColor(cat) ?? undefined}>
      <div className="channel-category-head">
        <button
          type="button"
          className="channel-category-toggle"
          aria-expanded={!collapsed}
          onClick={() => toggle(!collapsed)}
          onKeyDown={(e) => {
            if (e.key === 'ArrowLeft') toggle(true);
            else if (e.key === 'ArrowRight') toggle(false);
          }}
        >
          {collapsed ? <ChevronRight size={12} aria-hidden="true" /> : <ChevronDown size={12} aria-hidden="true" />}
          <span>{cat.name}</span>
          {collapsed ? <CategoryBadge entry={entry} categoryId={cat.id} selectedId={selectedId} /> : null}
        </button>
        {canManage ? (
          <>
            <button type="button" className="channel-tool" aria-label={t('guilds.categories.add_channel_named', { name: cat.name })} onClick={() => invokeCommand('channel.create', { host: entry.host, guildId: entry.full.guild.id, kind: 'text', parentId: cat.id })}>
              <Plus size={12} aria-hidden="true" />
            </button>
            <button type="button" className="channel-tool" aria-label={t('guilds.categories.edit_named', { name: cat.name })} onClick={() => invokeCommand('channel.edit', { host: entry.host, guildId: entry.full.guild.id, channelId: cat.id })}>
              <Pencil size={12} aria-hidden="true" />
            </button>
          </>
        ) : null}
      </div>
      <ul className="channel-rows">
        {shown.map((c) => (
          <ChannelRow key={c.id} {...rowProps(entry, c, selectedId, canManage)} />
        ))}
      </ul>
    </section>
  );
}

// A collapsed category sums the mentions of its hidden text channels, or shows a dot when any is unread.
function CategoryBadge({ entry, categoryId, selectedId }: { entry: GuildEntry; categoryId: string; selectedId: string | null }) {
  const t = useT();
  const { unread, mentions } = useCategoryUnread(entry, categoryId, selectedId);
  if (mentions > 0) return <MentionBadge count={mentions} className="channel-badge category-badge" keys="categories" />;
  if (!unread) return null;
  return <span className="category-dot" role="img" aria-label={t('guilds.categories.badge_unread')} />;
}

export function ChannelList() {
  useGuildSubscription();
  const t = useT();
  const entry = useSelectedGuild();
  const selectedId = useSelectedChannelId();
  // The home sidebar is the accounts feature's.
  if (!entry) return null;
  const guild = entry.full.guild;
  const canManage = has(effectivePerms(entry.full, entry.myUserId, null), Perm.manageChannels);
  const [top, ...cats] = groupChannels(entry.full.channels);
  const hasCats = cats.length > 0;
  const props = { entry, selectedId, canManage };
  return (
    <nav className="channel-list" aria-label={t('guilds.channels.label')} data-testid="channel-list" data-ctx="channel-list" data-ctx-host={entry.host} data-ctx-guild-id={guild.id}>
      <div className="channel-list-head">
        <button
          type="button"
          className="channel-guild-name"
          aria-haspopup="menu"
          data-ctx="guild"
          data-ctx-host={entry.host}
          data-ctx-guild-id={guild.id}
          data-testid="guild-name"
          onClick={(e) => {
            const r = e.currentTarget.getBoundingClientRect();
            openMenuAt(e.currentTarget, { x: r.left, y: r.bottom }, e.detail === 0, t);
          }}
        >
          {guild.name}
        </button>
        <button type="button" className="channel-tool" aria-label={t('guilds.invite.create.open')} data-testid="open-invite" onClick={() => invokeCommand('invite.open', { host: entry.host, guildId: guild.id })}>
          <UserPlus size={14} aria-hidden="true" />
        </button>
        {canManage ? (
          <button type="button" className="channel-tool" aria-label={t('guilds.channels.create')} onClick={() => invokeCommand('channel.create', { host: entry.host, guildId: guild.id, kind: 'text' })}>
            <Plus size={14} aria-hidden="true" />
          </button>
        ) : null}
      </div>
      {top!.text.length > 0 || !hasCats ? <Section titleKey="guilds.channels.text" channels={top!.text} {...props} /> : null}
      {top!.voice.length > 0 || !hasCats ? <Section titleKey="guilds.channels.voice" channels={top!.voice} {...props} /> : null}
      {top!.unknown.length > 0 ? <Section titleKey="guilds.channels.other" channels={top!.unknown} {...props} /> : null}
      {cats.map((g) => (
        <Category key={g.category!.id} group={g} {...props} />
      ))}
    </nav>
  );
}
