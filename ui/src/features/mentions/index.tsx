// Unread state, mentions and their notifications; the mention pill.
import { useEffect } from 'react';
import type { FeatureModule } from '../../app/registry';
import { useStore } from '../../app/observable';
import { appStore } from '../../app/store';
import { titleInputs } from '../../app/title';
import { registerMentionComponent } from '../markdown';
import { guildStore } from '../guilds/store';
import { guildKey } from '../guilds/types';
import { registerMenu } from '../../ui/menus';
import { MentionPill, MentionScope } from './MentionPill';
import { NOTICE_MENUS } from './menus';
import { startMentions, unreadView } from './state';
import './mentions.css';

export { useCategoryUnread, useChannelUnread, useGuildUnread, useMentionTotal, countText, tracker } from './state';
export { markChannelRead, useReadMarking } from './readMarking';

registerMentionComponent(MentionPill, MentionScope);
for (const [kind, group, items] of NOTICE_MENUS) registerMenu(kind, { id: `mentions.${kind}.${group}`, group, items: (target) => items(target.fields) });

// The window title follows the selection and the mention total.
function keepTitleInputs(): () => void {
  const write = () => {
    const sel = appStore.get().selection;
    const entry = sel.guild ? guildStore.get().guilds[guildKey(sel.guild.host, sel.guild.guild_id)] : undefined;
    const channel = entry && sel.channelId ? entry.full.channels.find((c) => c.id === sel.channelId) : undefined;
    const next = { mentions: unreadView.get().total, guildName: entry?.full.guild.name ?? null, channel: channel ? { name: channel.name, kind: channel.kind } : null };
    const cur = titleInputs.get();
    if (cur.mentions !== next.mentions || cur.guildName !== next.guildName || cur.channel?.name !== next.channel?.name || cur.channel?.kind !== next.channel?.kind) titleInputs.set(next);
  };
  write();
  const offs = [appStore.subscribe(write), guildStore.subscribe(write), unreadView.subscribe(write)];
  return () => {
    for (const off of offs) off();
    titleInputs.set({ mentions: 0, guildName: null, channel: null });
  };
}

function Tracker() {
  useEffect(() => {
    const stop = startMentions();
    const title = keepTitleInputs();
    return () => {
      title();
      stop();
    };
  }, []);
  return null;
}

function MentionsOverlay() {
  const loggedIn = useStore(appStore, (s) => s.boot === 'ready' && s.profile.state === 'logged_in');
  return loggedIn ? <Tracker /> : null;
}

export const feature: FeatureModule = {
  id: 'mentions',
  order: 25,
  i18nNamespace: 'mentions',
  slots: { overlays: MentionsOverlay },
};
