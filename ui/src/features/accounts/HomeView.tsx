// The main area and the sidebar while no guild is selected, and the user bar.
import { Settings as SettingsIcon } from 'lucide-react';
import { useT } from '../../i18n/useT';
import { useStore } from '../../app/observable';
import { appStore, openSettings } from '../../app/store';
import { Avatar } from '../../media/Avatar';
import { IconButton } from '../../ui/controls';
import { userName } from './handles';
import { guildStore } from '../guilds/store';
import { ConnectionCard } from '../connection/Card';

function useNames() {
  const session = useStore(appStore, (s) => s.session);
  if (!session) return null;
  const display = session.profile?.display_name?.trim();
  return { session, name: display || userName(session.handle) };
}

export function HomeView() {
  const t = useT();
  const guild = useStore(appStore, (s) => s.selection.guild);
  const names = useNames();
  const anyGuild = useStore(guildStore, (s) => s.order.length > 0);
  if (guild || !names) return null;
  return (
    <section className="home-view" data-testid="home-view">
      <div className="splash-mark" aria-hidden="true" />
      <h1>{t('accounts.home.welcome', { name: names.name })}</h1>
      <p>{t(anyGuild ? 'guilds.home.pick' : 'guilds.home.empty')}</p>
      <section className="card">
        <h2 className="card-title">{t('guilds.home.soon')}</h2>
      </section>
      <ConnectionCard compact />
    </section>
  );
}

export function HomeSidebar() {
  const t = useT();
  const guild = useStore(appStore, (s) => s.selection.guild);
  if (guild) return null;
  return (
    <div className="home-sidebar" data-testid="home-sidebar">
      <h2>{t('guilds.home.title')}</h2>
      <p className="field-hint">{t('guilds.home.sidebar')}</p>
    </div>
  );
}

export function UserBar() {
  const t = useT();
  const names = useNames();
  if (!names) return null;
  const { session, name } = names;
  return (
    <div className="user-bar" data-testid="user-bar">
      <button type="button" className="user-bar-name" aria-label={t('voice.userbar.profile', { name })} onClick={() => openSettings('accounts')}>
        <Avatar userId={session.account_id ?? session.handle} name={name} host={session.origin ?? null} sha256={session.profile?.avatar_sha256 ?? null} size={32} />
        <bdi>{name}</bdi>
      </button>
      <IconButton label={t('accounts.user.settings')} onClick={() => openSettings('accounts')}>
        <SettingsIcon size={16} aria-hidden="true" />
      </IconButton>
    </div>
  );
}
