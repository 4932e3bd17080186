import type { FeatureModule } from '../../app/registry';
import { WerQuestion } from './Question';
import './first-start.css';

export const feature: FeatureModule = {
  id: 'first-start',
  order: 85,
  slots: { overlays: WerQuestion },
  i18nNamespace: 'firstStart',
};
