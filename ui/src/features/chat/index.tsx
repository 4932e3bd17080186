import type { FeatureModule } from '../../app/registry';
import { appStore } from '../../app/store';
import { onCoreEvent } from '../../bridge/events';
import { onChannelLeft } from '../guilds/selection';
import { onHostReady } from '../guilds/subscription';
import { channelKey, isObject } from '../guilds/types';
import { ImageViewer } from './ImageViewer';
import { dropDetached, refreshHost } from './loader';
import { registerChatMenus } from './menus';
import { openPins, openSearch } from './panels';
import { registerCommand } from '../guilds/bus';
import { rememberDeleted } from './view';
import './chat.css';

onChannelLeft((left) => {
  if (left.guild && left.channelId) dropDetached(channelKey(left.guild.host, left.channelId));
});

onHostReady((host) => {
  const { guild, channelId } = appStore.get().selection;
  void refreshHost(host, guild && channelId ? { host: guild.host, guildId: guild.guild_id, channelId } : null);
});

// replies to a deleted message say so
onCoreEvent((ev) => {
  if (ev.type !== 'guild.event' || !isObject(ev.event) || ev.event.t !== 'message.delete') return;
  const d = ev.event.d;
  if (isObject(d) && typeof d.id === 'string') rememberDeleted(d.id);
});

registerChatMenus();

export const feature: FeatureModule = {
  id: 'chat',
  order: 20,
  i18nNamespace: 'chat',
  slots: { overlays: ImageViewer },
};

registerCommand('search.open', (a) => {
  if (typeof a.host === 'string' && typeof a.guildId === 'string') openSearch(a.host, a.guildId, typeof a.channelId === 'string' ? a.channelId : null);
});
registerCommand('pins.open', (a) => {
  if (typeof a.host === 'string' && typeof a.channelId === 'string') void openPins(a.host, a.channelId);
});
