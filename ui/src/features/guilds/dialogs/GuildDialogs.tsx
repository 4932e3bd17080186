// The guild feature's dialog slot and its openers: the page commands
// join.open {text}, invite.open {host, guildId}, guild.create.open and
// invite.copy {host, guildId}, and the pending invite of a deep link, taken
// once the profile is logged in.
import { useEffect } from 'react';
import { useStore } from '../../../app/observable';
import { appStore, takePendingInvite } from '../../../app/store';
import { registerCommand } from '../bus';
import { guildStore } from '../store';
import { guildKey } from '../types';
import { ChannelCreateDialog, ChannelDeleteDialog, ChannelEditDialog, GuildCreateDialog, GuildDeleteDialog, GuildLeaveDialog, GuildSettingsDialog } from './AdminDialogs';
import { copyInviteLink, InviteCreateDialog } from './InviteCreateDialog';
import { JoinDialog } from './JoinDialog';
import { dialogStore, openDialog, type DialogRequest } from './slot';

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const guildArg = (a: Record<string, unknown>) =>
  typeof a.host === 'string' && typeof a.guildId === 'string' ? { host: a.host, guild_id: a.guildId } : null;

function openJoin(raw: unknown): void {
  const t = text(raw);
  openDialog({ kind: 'join', text: t, autoCheck: t.trim() !== '' });
}

function useOpeners(): void {
  useEffect(() => {
    const off = [
      registerCommand('join.open', (a) => openJoin(a.text)),
      registerCommand('guild.create.open', () => openDialog({ kind: 'guild-create' })),
      registerCommand('invite.open', (a) => {
        const guild = guildArg(a);
        if (guild) openDialog({ kind: 'invite-create', guild });
      }),
      registerCommand('invite.copy', (a) => {
        const guild = guildArg(a);
        if (guild) void copyInviteLink(guild);
      }),
      registerCommand('channel.create', (a) => {
        const guild = guildArg(a);
        if (guild) openDialog({ kind: 'channel-create', guild, channelKind: a.kind === 'voice' ? 'voice' : 'text', categoryId: typeof a.parentId === 'string' ? a.parentId : null });
      }),
      registerCommand('category.create', (a) => {
        const guild = guildArg(a);
        if (guild) openDialog({ kind: 'category-create', guild });
      }),
      registerCommand('channel.edit', (a) => {
        const guild = guildArg(a);
        if (guild && typeof a.channelId === 'string') openDialog({ kind: 'channel-edit', guild, channelId: a.channelId });
      }),
      registerCommand('channel.delete', (a) => {
        const guild = guildArg(a);
        if (guild && typeof a.channelId === 'string') openDialog({ kind: 'channel-delete', guild, channelId: a.channelId });
      }),
      ...(['guild-settings', 'guild-leave', 'guild-delete'] as const).map((kind) =>
        registerCommand(kind.replace('-', '.'), (a) => {
          const guild = guildArg(a);
          if (guild) openDialog({ kind, guild });
        }),
      ),
    ];
    return () => off.forEach((f) => f());
  }, []);
  // A deep link's invite waits for the login, and is consumed once.
  const loggedIn = useStore(appStore, (s) => s.profile.state === 'logged_in');
  const pending = useStore(appStore, (s) => s.pendingInvite);
  useEffect(() => {
    if (!loggedIn || pending === null) return;
    const taken = takePendingInvite();
    if (taken !== null) openJoin(taken);
  }, [loggedIn, pending]);
}

function guildOf(r: DialogRequest): { host: string; guild_id: string } | null {
  return 'guild' in r ? r.guild : null;
}

export function GuildDialogs() {
  useOpeners();
  const request = useStore(dialogStore);
  const guild = request ? guildOf(request) : null;
  const entry = useStore(guildStore, (s) => (guild ? s.guilds[guildKey(guild.host, guild.guild_id)] : undefined));
  if (!request) return null;
  // A dialog whose guild has left the store shows nothing.
  if (guild && !entry) return null;
  switch (request.kind) {
    case 'join':
      return <JoinDialog key={JSON.stringify(request)} request={request} />;
    case 'invite-create':
      return <InviteCreateDialog request={request} />;
    case 'guild-create':
      return <GuildCreateDialog request={request} />;
    case 'guild-settings':
      return <GuildSettingsDialog request={request} entry={entry!} />;
    case 'guild-leave':
      return <GuildLeaveDialog request={request} entry={entry!} />;
    case 'guild-delete':
      return <GuildDeleteDialog request={request} entry={entry!} />;
    case 'channel-create':
      return <ChannelCreateDialog request={request} entry={entry!} />;
    case 'category-create':
      return <ChannelCreateDialog request={request} entry={entry!} category />;
    case 'channel-edit':
      return <ChannelEditDialog request={request} entry={entry!} />;
    case 'channel-delete':
      return <ChannelDeleteDialog request={request} entry={entry!} />;
  }
}
