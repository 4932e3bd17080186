import type { FeatureModule } from '../../app/registry';
import { AppearanceSection } from './Appearance';
import { AccessibilitySection } from './Accessibility';
import { NotificationsSection } from './Notifications';
import { TrustedLinksSection } from './TrustedLinks';
import './settings.css';

// The app group's order: appearance 10, accessibility 20, voice 30, video 40
// (their panels come with the voice and video features), notifications 50,
// trusted links 60, language 80 (with the account pages).
export const feature: FeatureModule = {
  id: 'settings',
  order: 90,
  slots: {},
  i18nNamespace: 'app.settings',
  settingsSections: [
    { id: 'appearance', titleKey: 'appearance.title', group: 'app', order: 10, Component: AppearanceSection },
    { id: 'accessibility', titleKey: 'accessibility.title', group: 'app', order: 20, Component: AccessibilitySection },
    { id: 'notifications', titleKey: 'notifications.title', group: 'app', order: 50, Component: NotificationsSection },
    { id: 'trustedlinks', titleKey: 'trustedlinks.title', group: 'app', order: 60, Component: TrustedLinksSection },
  ],
};
