import type { FeatureModule } from '../../app/registry';
import { usePrefs } from './prefsHook';
import { ChannelList } from './ChannelList';
import { GuildMain } from './Main';
import { MembersList } from './Members';
import { Rail } from './Rail';
import { PinsPanel, SearchPanel, useSidePanel } from '../chat/Panels';
import { useStore } from '../../app/observable';
import { GuildDialogs } from './dialogs/GuildDialogs';
import { announcement } from './channelOps';
import { MemberCard } from './MemberCard';
import { registerGuildMenus } from './menus';
import './guilds.css';

function Members() {
  const collapsed = usePrefs();
  const panel = useSidePanel();
  if (panel === 'search') return <SearchPanel />;
  if (panel === 'pins') return <PinsPanel />;
  return collapsed ? null : <MembersList />;
}

// the dialogs, the member card, and a polite region that reads out what a
// guild action did
function Overlays() {
  const said = useStore(announcement);
  return (
    <>
      <GuildDialogs />
      <MemberCard />
      <span className="sr-only" aria-live="polite" data-testid="guild-announce" key={said.n}>
        {said.text}
      </span>
    </>
  );
}

registerGuildMenus();

export const feature: FeatureModule = {
  id: 'guilds',
  order: 10,
  i18nNamespace: 'guilds',
  slots: { rail: Rail, sidebar: ChannelList, main: GuildMain, members: Members, overlays: Overlays },
};
