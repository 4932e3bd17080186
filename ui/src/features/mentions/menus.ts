// The notification entries of the context menus: mute a channel or a server,
// do-not-disturb on this user's own entry, and marking things read.
import { updatePrefs, prefsStore } from '../../bridge/prefs';
import { translate } from '../../i18n/i18n';
import { showToast } from '../../ui/toasts';
import { accountDoc, setEntry } from '../guilds/accountStore';
import { guildStore } from '../guilds/store';
import { channelKey, guildKey } from '../guilds/types';
import { tracker } from './state';

type Fields = Readonly<Record<string, string>>;

export interface NoticeAction {
  type?: 'action';
  id: string;
  label: string;
  disabled?: boolean;
  run: () => void;
}

export interface NoticeCheck {
  type: 'check';
  id: string;
  label: string;
  checked: boolean;
  toggle: (next: boolean) => void;
}

export type NoticeItem = NoticeAction | NoticeCheck;

const guildOf = (f: Fields) => guildStore.get().guilds[guildKey(f.host!, f.guildId!)];
const textChannel = (f: Fields) => guildOf(f)?.full.channels.find((c) => c.id === f.channelId && c.kind === 'text');

export function channelMuteItems(f: Fields): NoticeItem[] {
  const channel = textChannel(f);
  if (!channel) return [];
  const key = channelKey(f.host!, channel.id);
  const muted = accountDoc.get().mutedChannels[key] === true;
  return [
    {
      id: 'mentions.mute-channel',
      label: translate(muted ? 'notifications.mute.channel_off' : 'notifications.mute.channel_on'),
      run: () => {
        setEntry('mutedChannels', key, muted ? undefined : true);
        showToast(muted ? 'notifications.mute.channel_unmuted' : 'notifications.mute.channel_muted', { params: { name: channel.name } });
      },
    },
  ];
}

export function guildMuteItems(f: Fields): NoticeItem[] {
  const entry = guildOf(f);
  if (!entry) return [];
  const key = guildKey(f.host!, f.guildId!);
  const muted = accountDoc.get().mutedGuilds[key] === true;
  const name = entry.full.guild.name;
  return [
    {
      id: 'mentions.mute-guild',
      label: translate(muted ? 'notifications.mute.guild_off' : 'notifications.mute.guild_on'),
      run: () => {
        setEntry('mutedGuilds', key, muted ? undefined : true);
        showToast(muted ? 'notifications.mute.guild_unmuted' : 'notifications.mute.guild_muted', { params: { name } });
      },
    },
  ];
}

export function dndItems(f: Fields): NoticeItem[] {
  const entry = guildOf(f);
  if (!entry || entry.myUserId !== f.userId) return [];
  return [{ type: 'check', id: 'mentions.dnd', label: translate('notifications.dnd.title'), checked: prefsStore.get().dnd, toggle: (next) => void updatePrefs({ dnd: next }) }];
}

export function guildReadItems(f: Fields): NoticeItem[] {
  if (!guildOf(f)) return [];
  const view = tracker.getView().guilds[guildKey(f.host!, f.guildId!)];
  return [
    {
      id: 'mentions.read-guild',
      label: translate('guilds.menu.mark_read'),
      disabled: !view?.unread && !view?.mentions,
      run: () => {
        if (tracker.markGuildRead(f.host!, f.guildId!) > 0) showToast('guilds.menu.marked_read_guild');
      },
    },
  ];
}

export function channelReadItems(f: Fields): NoticeItem[] {
  const channel = textChannel(f);
  if (!channel) return [];
  const key = channelKey(f.host!, channel.id);
  const view = tracker.getView().channels.get(key);
  return [
    {
      id: 'mentions.read-channel',
      label: translate('guilds.menu.mark_read'),
      disabled: !view,
      run: () => {
        tracker.markRead(key);
        showToast('guilds.menu.marked_read_channel');
      },
    },
  ];
}

// A category's text channels that are unread or mentioned.
export function categoryUnread(host: string, guildId: string, categoryId: string, except: string | null = null): string[] {
  const entry = guildStore.get().guilds[guildKey(host, guildId)];
  if (!entry) return [];
  const view = tracker.getView().channels;
  return entry.full.channels.filter((c) => c.kind === 'text' && c.parent_id === categoryId && c.id !== except && view.get(channelKey(host, c.id))).map((c) => channelKey(host, c.id));
}

export function categoryReadItems(f: Fields): NoticeItem[] {
  if (!guildOf(f)) return [];
  const keys = categoryUnread(f.host!, f.guildId!, f.categoryId!);
  return [{ id: 'mentions.read-category', label: translate('guilds.categories.mark_read'), disabled: keys.length === 0, run: () => tracker.markChannelsRead(keys) }];
}

// kind, group, items: what the registry is given
export const NOTICE_MENUS: readonly [string, number, (f: Fields) => NoticeItem[]][] = [
  ['guild', 10, guildReadItems],
  ['guild', 15, guildMuteItems],
  ['channel', 10, channelReadItems],
  ['channel', 15, channelMuteItems],
  ['category', 10, categoryReadItems],
  ['member', 40, dndItems],
];
