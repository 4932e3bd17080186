import type { FeatureModule } from '../../app/registry';
import { SignInPage } from './SignInPage';
import { HomeSidebar, HomeView, UserBar } from './HomeView';

export const feature: FeatureModule = {
  id: 'accounts',
  order: 0,
  slots: { overlays: SignInPage, main: HomeView, sidebar: HomeSidebar, userBar: UserBar },
  i18nNamespace: 'accounts',
  settingsTitleKey: 'accounts.settings.title',
  settingsGroup: 'user',
  settingsOrder: 0,
};
