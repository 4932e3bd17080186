import type { FeatureModule } from '../../app/registry';
import { appStore } from '../../app/store';
import { onChannelLeft } from '../guilds/selection';
import { onHostReady } from '../guilds/subscription';
import { channelKey } from '../guilds/types';
import { dropDetached, refreshHost } from './loader';
import './chat.css';

onChannelLeft((left) => {
  if (left.guild && left.channelId) dropDetached(channelKey(left.guild.host, left.channelId));
});

onHostReady((host) => {
  const { guild, channelId } = appStore.get().selection;
  void refreshHost(host, guild && channelId ? { host: guild.host, guildId: guild.guild_id, channelId } : null);
});

export const feature: FeatureModule = {
  id: 'chat',
  order: 20,
  i18nNamespace: 'chat',
  slots: {},
};
