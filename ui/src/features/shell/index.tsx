import type { FeatureModule } from '../../app/registry';
import { CloseCallDialog } from './CloseCallDialog';
import { HasAccountDialog } from './DeepLinks';
import './shell.css';

function ShellOverlays() {
  return (
    <>
      <CloseCallDialog />
      <HasAccountDialog />
    </>
  );
}

// The title bar and the deep-link handler are mounted by the root itself.
export const feature: FeatureModule = {
  id: 'shell',
  order: 95,
  slots: { overlays: ShellOverlays },
  i18nNamespace: 'titlebar',
};
