import type { FeatureModule } from '../../app/registry';
import { usePrefs } from './prefsHook';
import { ChannelList } from './ChannelList';
import { GuildMain } from './Main';
import { MembersList } from './Members';
import { Rail } from './Rail';
import { PinsPanel, SearchPanel, useSidePanel } from '../chat/Panels';
import { GuildDialogs } from './dialogs/GuildDialogs';
import { registerGuildMenus } from './dialogs/menus';
import './guilds.css';

function Members() {
  const collapsed = usePrefs();
  const panel = useSidePanel();
  if (panel === 'search') return <SearchPanel />;
  if (panel === 'pins') return <PinsPanel />;
  return collapsed ? null : <MembersList />;
}

registerGuildMenus();

export const feature: FeatureModule = {
  id: 'guilds',
  order: 10,
  i18nNamespace: 'guilds',
  slots: { rail: Rail, sidebar: ChannelList, main: GuildMain, members: Members, overlays: GuildDialogs },
};
