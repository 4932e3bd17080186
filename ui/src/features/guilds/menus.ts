// The guild screens' context menus: the guild, the channel list, a channel,
// a category and a member. Rights are the guild-level ones of this user.
import { errorOf, featureErrorKey } from '../../bridge/core';
import { translate as t } from '../../i18n/i18n';
import { hasCommand, invokeCommand } from './bus';
import { registerMenu, type MenuItem, type MenuTarget, type ActionItem } from '../../ui/menus';
import { showToast } from '../../ui/toasts';
import { accountDoc, setEntry } from './accountStore';
import { allCollapsed, announce, hasCategories, moveChannel, moveToCategory, positionText, setAllCollapsed, setChannelColor, setReadOnly } from './channelOps';
import { CHANNEL_COLORS, byPosition, categoryOf, channelColor, siblings } from './channels';
import { copyInviteLink } from './dialogs/InviteCreateDialog';
import { openDialog } from './dialogs/slot';
import { effectivePerms, has, isReadOnly, Perm } from './perms';
import { guildStore, type GuildEntry } from './store';
import { channelKey, guildKey, type Channel } from './types';

function entryOf(target: MenuTarget): GuildEntry | undefined {
  const { host, guildId } = target.fields;
  return host && guildId ? guildStore.get().guilds[guildKey(host, guildId)] : undefined;
}

const refOf = (e: GuildEntry) => ({ host: e.host, guild_id: e.full.guild.id });
const rights = (e: GuildEntry) => effectivePerms(e.full, e.myUserId, null);

// A request that fails says so in a toast; what it changed is announced.
function attempt(work: () => Promise<string | null>): void {
  work().then(
    (said) => {
      if (said) announce(said);
    },
    (e) => showToast(featureErrorKey('guilds', errorOf(e)), { tone: 'danger' }),
  );
}

function collapseAllItem(e: GuildEntry): MenuItem[] {
  if (!hasCategories(e)) return [];
  const all = allCollapsed(e, accountDoc.get().collapsedCategories);
  return [{ id: 'collapse-all', label: t(all ? 'guilds.categories.expand_all' : 'guilds.categories.collapse_all'), run: () => setAllCollapsed(e, !all) }];
}

function colourItem(e: GuildEntry, c: Channel): MenuItem {
  const current = channelColor(c);
  const choice = (color: (typeof CHANNEL_COLORS)[number] | null): ActionItem => ({
    id: `color-${color ?? 'none'}`,
    label: t(`guilds.color.${color ?? 'none'}`),
    checked: current === color,
    ...(color ? { swatch: color } : {}),
    run: () => attempt(async () => (await setChannelColor(e, c, color), null)),
  });
  return { type: 'submenu', id: 'color', label: t('guilds.channels.color'), items: [choice(null), ...CHANNEL_COLORS.map(choice)] };
}

function moveItems(e: GuildEntry, c: Channel): MenuItem[] {
  const sibs = siblings(e.full.channels, c);
  const at = sibs.findIndex((x) => x.id === c.id);
  const step = (dir: -1 | 1): MenuItem => ({
    id: dir < 0 ? 'move-up' : 'move-down',
    label: t(dir < 0 ? 'guilds.channels.up' : 'guilds.channels.down'),
    disabled: dir < 0 ? at <= 0 : at < 0 || at >= sibs.length - 1,
    run: () =>
      attempt(async () => {
        const moved = await moveChannel(e, c, dir);
        return moved ? positionText(c, moved) : null;
      }),
  });
  return [step(-1), step(1)];
}

function moveToItem(e: GuildEntry, c: Channel): MenuItem[] {
  const cats = e.full.channels.filter((x) => x.kind === 'category').sort(byPosition);
  if (c.kind === 'category' || cats.length === 0) return [];
  const current = categoryOf(e.full.channels, c);
  const to = (cat: Channel | null): ActionItem => ({
    id: `move-to-${cat?.id ?? 'none'}`,
    label: cat ? cat.name : t('guilds.categories.none'),
    checked: current === (cat?.id ?? null),
    run: () =>
      attempt(async () => {
        if (current === (cat?.id ?? null)) return null;
        await moveToCategory(e, c, cat?.id ?? null);
        return cat ? t('guilds.categories.moved_status', { name: c.name, category: cat.name }) : t('guilds.categories.moved_out_status', { name: c.name });
      }),
  });
  return [{ type: 'submenu', id: 'move-to', label: t('guilds.channels.move_to'), items: [to(null), ...cats.map(to)] }];
}

function channelItems(target: MenuTarget): MenuItem[] {
  const e = entryOf(target);
  const c = e?.full.channels.find((x) => x.id === target.fields.channelId && x.kind !== 'category');
  if (!e || !c || !has(rights(e), Perm.manageChannels)) return [];
  const items: MenuItem[] = [{ id: 'edit', label: t('guilds.channels.edit'), run: () => openDialog({ kind: 'channel-edit', guild: refOf(e), channelId: c.id }) }, colourItem(e, c), ...moveToItem(e, c), ...moveItems(e, c)];
  if (c.kind === 'text') {
    const ro = isReadOnly(e.full, c);
    items.push({ type: 'check', id: 'read-only', label: t('guilds.channels.readonly_item'), checked: ro, toggle: (next) => attempt(async () => (await setReadOnly(e, c, next), null)) });
  }
  items.push({ id: 'delete', label: t('guilds.channels.delete'), danger: true, run: () => openDialog({ kind: 'channel-delete', guild: refOf(e), channelId: c.id }) });
  return items;
}

function categoryOfTarget(target: MenuTarget): { e: GuildEntry; cat: Channel } | null {
  const e = entryOf(target);
  const cat = e?.full.channels.find((x) => x.id === target.fields.categoryId && x.kind === 'category');
  return e && cat ? { e, cat } : null;
}

export function registerGuildMenus(): () => void {
  const undo = [
    registerMenu('guild', {
      id: 'guilds.manage',
      group: 20,
      items: (target) => {
        const e = entryOf(target);
        if (!e) return [];
        const r = rights(e);
        const items: MenuItem[] = [];
        if (has(r, Perm.invite)) items.push({ id: 'invite', label: t('guilds.menu.invite'), run: () => openDialog({ kind: 'invite-create', guild: refOf(e) }) });
        if (has(r, Perm.manageChannels)) {
          items.push({ id: 'create-channel', label: t('guilds.menu.create_channel'), run: () => openDialog({ kind: 'channel-create', guild: refOf(e), channelKind: 'text', categoryId: null }) });
          items.push({ id: 'create-category', label: t('guilds.categories.create'), run: () => openDialog({ kind: 'category-create', guild: refOf(e) }) });
        }
        if (has(r, Perm.manageGuild)) items.push({ id: 'settings', label: t('guilds.menu.settings'), run: () => openDialog({ kind: 'guild-settings', guild: refOf(e) }) });
        return items;
      },
    }),
    registerMenu('guild', { id: 'guilds.collapse', group: 25, items: (target) => (entryOf(target) ? collapseAllItem(entryOf(target)!) : []) }),
    registerMenu('guild', {
      id: 'guilds.leave',
      group: 70,
      items: (target) => {
        const e = entryOf(target);
        if (!e) return [];
        const g = e.full.guild;
        const owner = g.owner_id === e.myUserId;
        if (!owner) return [{ id: 'leave', label: t('guilds.menu.leave'), danger: true, run: () => openDialog({ kind: 'guild-leave', guild: refOf(e) }) }];
        return g.is_default ? [] : [{ id: 'delete', label: t('guilds.menu.delete'), danger: true, run: () => openDialog({ kind: 'guild-delete', guild: refOf(e) }) }];
      },
    }),
    registerMenu('channel-list', {
      id: 'guilds.create',
      group: 20,
      items: (target) => {
        const e = entryOf(target);
        if (!e || !has(rights(e), Perm.manageChannels)) return [];
        return [
          { id: 'create-text', label: t('guilds.channels.create_text'), run: () => openDialog({ kind: 'channel-create', guild: refOf(e), channelKind: 'text', categoryId: null }) },
          { id: 'create-voice', label: t('guilds.channels.create_voice'), run: () => openDialog({ kind: 'channel-create', guild: refOf(e), channelKind: 'voice', categoryId: null }) },
          { id: 'create-category', label: t('guilds.categories.create'), run: () => openDialog({ kind: 'category-create', guild: refOf(e) }) },
        ];
      },
    }),
    registerMenu('channel-list', { id: 'guilds.collapse', group: 25, items: (target) => (entryOf(target) ? collapseAllItem(entryOf(target)!) : []) }),
    registerMenu('channel', { id: 'guilds.channel', group: 20, items: channelItems }),
    registerMenu('channel', {
      id: 'guilds.invite',
      group: 90,
      items: (target) => {
        const e = entryOf(target);
        if (!e || !has(rights(e), Perm.invite)) return [];
        return [{ id: 'copy-invite', label: t('guilds.channels.copy_invite'), run: () => void copyInviteLink(refOf(e)) }];
      },
    }),
    registerMenu('category', {
      id: 'guilds.collapse',
      group: 10,
      items: (target) => {
        const found = categoryOfTarget(target);
        if (!found) return [];
        const key = channelKey(found.e.host, found.cat.id);
        const collapsed = accountDoc.get().collapsedCategories[key] === true;
        return [{ id: 'collapse', label: t(collapsed ? 'guilds.categories.expand' : 'guilds.categories.collapse'), run: () => setEntry('collapsedCategories', key, collapsed ? undefined : true) }];
      },
    }),
    registerMenu('category', {
      id: 'guilds.category',
      group: 20,
      items: (target) => {
        const found = categoryOfTarget(target);
        if (!found || !has(rights(found.e), Perm.manageChannels)) return [];
        const { e, cat } = found;
        return [
          { id: 'add-channel', label: t('guilds.categories.add_channel'), run: () => openDialog({ kind: 'channel-create', guild: refOf(e), channelKind: 'text', categoryId: cat.id }) },
          { id: 'rename', label: t('guilds.categories.rename'), run: () => openDialog({ kind: 'channel-edit', guild: refOf(e), channelId: cat.id }) },
          colourItem(e, cat),
          ...moveItems(e, cat),
          { id: 'delete', label: t('guilds.categories.delete_item'), danger: true, run: () => openDialog({ kind: 'channel-delete', guild: refOf(e), channelId: cat.id }) },
        ];
      },
    }),
    registerMenu('member', {
      id: 'guilds.profile',
      group: 10,
      items: (target) => {
        const { host, guildId, userId } = target.fields as Record<string, string>;
        return [{ id: 'view-profile', label: t('guilds.member.view_profile'), run: () => invokeCommand('profile.open', { host, guildId, userId, anchor: target.el.isConnected ? target.el : null }) }];
      },
    }),
    registerMenu('member', {
      id: 'guilds.mention',
      group: 20,
      items: (target) => {
        const e = entryOf(target);
        const { userId } = target.fields;
        // only where a composer of this guild takes it
        if (!e || !hasCommand('composer.insertMention') || !e.full.members.some((m) => m.user_id === userId)) return [];
        return [{ id: 'mention', label: t('guilds.member.mention'), run: () => invokeCommand('composer.insertMention', { host: e.host, guildId: e.full.guild.id, userId }) }];
      },
    }),
  ];
  return () => undo.forEach((f) => f());
}
