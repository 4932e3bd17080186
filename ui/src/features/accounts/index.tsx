import type { FeatureModule } from '../../app/registry';
import { SignInPage } from './SignInPage';
import { HomeSidebar, HomeView, UserBar } from './HomeView';
import { AccountPanel } from './AccountPanel';
import { ProfileEditor } from './ProfileEditor';
import { LanguageSection } from './LanguageSection';

export const feature: FeatureModule = {
  id: 'accounts',
  order: 0,
  slots: { overlays: SignInPage, main: HomeView, sidebar: HomeSidebar, userBar: UserBar, settingsPanels: AccountPanel },
  i18nNamespace: 'accounts',
  settingsTitleKey: 'accounts.settings.title',
  settingsGroup: 'user',
  settingsOrder: 0,
  settingsSections: [
    { id: 'profile', titleKey: 'accounts.profile.title', group: 'user', order: 10, Component: ProfileEditor },
    { id: 'language', titleKey: 'accounts.settings.language', group: 'app', order: 80, Component: LanguageSection },
  ],
};
