import { useEffect } from 'react';
import { useStore } from '../../app/observable';
import { appStore } from '../../app/store';
import type { FeatureModule } from '../../app/registry';
import { VideoControls } from './Controls';
import { registerStreamMenu } from './menus';
import { SharingPill } from './Pill';
import { startVideo } from './runtime';
import { VideoSettings } from './Settings';
import { Stage } from './Stage';
import './video.css';

registerStreamMenu();

function VideoOverlay() {
  const loggedIn = useStore(appStore, (s) => s.profile.state === 'logged_in');
  useEffect(() => (loggedIn ? startVideo() : undefined), [loggedIn]);
  return <SharingPill />;
}

export const feature: FeatureModule = {
  id: 'video',
  order: 5,
  i18nNamespace: 'video',
  settingsGroup: 'app',
  settingsOrder: 31,
  slots: { main: Stage, userBar: VideoControls, settingsPanels: VideoSettings, overlays: VideoOverlay },
};
