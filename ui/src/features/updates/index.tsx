import type { FeatureModule } from '../../app/registry';
import { UpdateBanner, WhatsNew } from './Banner';
import { UpdatesSection } from './UpdatesSection';
import './updates.css';

function UpdateOverlays() {
  return (
    <>
      <UpdateBanner />
      <WhatsNew />
    </>
  );
}

export const feature: FeatureModule = {
  id: 'updates',
  order: 80,
  slots: { overlays: UpdateOverlays },
  i18nNamespace: 'updates',
  settingsSections: [{ id: 'updates', titleKey: 'updates.settings.title', group: 'about', order: 0, Component: UpdatesSection }],
};
