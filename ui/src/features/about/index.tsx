import type { FeatureModule } from '../../app/registry';
import { AboutSection } from './About';
import './about.css';

export const feature: FeatureModule = {
  id: 'about',
  order: 99,
  slots: {},
  i18nNamespace: 'about',
  settingsSections: [{ id: 'about', titleKey: 'about.settings.title', group: 'about', order: 10, Component: AboutSection }],
};
