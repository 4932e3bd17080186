// The guild, channel, category and channel-list menu items that open the
// administration and invite dialogs.
import { translate as t } from '../../../i18n/i18n';
import { registerMenu, type MenuItem, type MenuTarget } from '../../../ui/menus';
import { effectivePerms, has, Perm } from '../perms';
import { guildStore, type GuildEntry } from '../store';
import { guildKey } from '../types';
import { copyInviteLink } from './InviteCreateDialog';
import { openDialog } from './slot';

function entryOf(target: MenuTarget): GuildEntry | undefined {
  const { host, guildId } = target.fields;
  return host && guildId ? guildStore.get().guilds[guildKey(host, guildId)] : undefined;
}

const refOf = (e: GuildEntry) => ({ host: e.host, guild_id: e.full.guild.id });
const rights = (e: GuildEntry) => effectivePerms(e.full, e.myUserId, null);

function channelItems(target: MenuTarget, idField: 'channelId' | 'categoryId'): MenuItem[] {
  const e = entryOf(target);
  const id = target.fields[idField];
  if (!e || !id) return [];
  const items: MenuItem[] = [];
  if (idField === 'channelId') items.push({ id: 'copy-invite', label: t('guilds.channels.copy_invite'), run: () => void copyInviteLink(refOf(e)) });
  if (has(rights(e), Perm.manageChannels)) {
    if (idField === 'categoryId') items.push({ id: 'create-in', label: t('guilds.categories.add_channel'), run: () => openDialog({ kind: 'channel-create', guild: refOf(e), channelKind: 'text', categoryId: id }) });
    items.push({ id: 'edit', label: t(idField === 'categoryId' ? 'guilds.categories.edit_title' : 'guilds.channels.edit'), run: () => openDialog({ kind: 'channel-edit', guild: refOf(e), channelId: id }) });
    items.push({ id: 'delete', label: t(idField === 'categoryId' ? 'guilds.categories.delete_item' : 'guilds.channels.delete'), danger: true, run: () => openDialog({ kind: 'channel-delete', guild: refOf(e), channelId: id }) });
  }
  return items;
}

export function registerGuildMenus(): () => void {
  const undo = [
    registerMenu('guild', {
      id: 'guilds.admin',
      group: 20,
      items: (target) => {
        const e = entryOf(target);
        if (!e) return [];
        const g = e.full.guild;
        const owner = g.owner_id === e.myUserId;
        const items: MenuItem[] = [{ id: 'invite', label: t('guilds.menu.invite'), run: () => openDialog({ kind: 'invite-create', guild: refOf(e) }) }];
        if (has(rights(e), Perm.manageGuild)) items.push({ id: 'settings', label: t('guilds.menu.settings'), run: () => openDialog({ kind: 'guild-settings', guild: refOf(e) }) });
        if (!owner) items.push({ id: 'leave', label: t('guilds.menu.leave'), danger: true, run: () => openDialog({ kind: 'guild-leave', guild: refOf(e) }) });
        if (owner && !g.is_default) items.push({ id: 'delete', label: t('guilds.menu.delete'), danger: true, run: () => openDialog({ kind: 'guild-delete', guild: refOf(e) }) });
        return items;
      },
    }),
    registerMenu('channel-list', {
      id: 'guilds.create',
      group: 20,
      items: (target) => {
        const e = entryOf(target);
        if (!e || !has(rights(e), Perm.manageChannels)) return [];
        return [
          { id: 'create-channel', label: t('guilds.menu.create_channel'), run: () => openDialog({ kind: 'channel-create', guild: refOf(e), channelKind: 'text', categoryId: null }) },
          { id: 'create-category', label: t('guilds.categories.create'), run: () => openDialog({ kind: 'category-create', guild: refOf(e) }) },
        ];
      },
    }),
    registerMenu('channel', { id: 'guilds.channel', group: 20, items: (target) => channelItems(target, 'channelId') }),
    registerMenu('category', { id: 'guilds.category', group: 20, items: (target) => channelItems(target, 'categoryId') }),
  ];
  return () => undo.forEach((f) => f());
}
