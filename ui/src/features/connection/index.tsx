import type { FeatureModule } from '../../app/registry';
import { ConnectionBanner } from './Banner';
import './connection.css';

export const feature: FeatureModule = {
  id: 'connection',
  order: 5,
  i18nNamespace: 'connection',
  slots: { overlays: ConnectionBanner },
};
