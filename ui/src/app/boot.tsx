// The pages' start-up, in order.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { Root } from './Root';
import { appInfo } from '../bridge/ipc';
import { startBridge } from '../bridge/status';
import { installGlobalHandlers, subscribeRootAttributes } from './globals';
import { logRegistry } from './registry';
import { loadFeatures, registry } from './features';
import { setAppInfo } from './store';
import { applyLanguage, languageFromTag, storedLanguage } from '../i18n/i18n';
import { listenMediaReady } from '../media/media';
import type { AppInfo } from '../bridge/types';

export const APP_INFO_WAIT_MS = 1500;

function raceAppInfo(): Promise<AppInfo | null> {
  return Promise.race([appInfo(), new Promise<null>((resolve) => setTimeout(() => resolve(null), APP_INFO_WAIT_MS))]);
}

export async function boot(): Promise<void> {
  const root = document.getElementById('root');
  if (!root) throw new Error('missing #root');
  // The first call goes out before the rest of the pages has loaded, and
  // before any other call (the zoom the handlers send): the shell answers in
  // turn, and the first screen waits on this one. Both are in before
  // anything is drawn or any event is taken.
  const asked = raceAppInfo();
  subscribeRootAttributes();
  installGlobalHandlers();
  await loadFeatures();
  logRegistry(registry);
  const info = await asked;
  applyLanguage(storedLanguage() ?? languageFromTag(info?.ui_language ?? navigator.language));
  if (info) setAppInfo(info);
  listenMediaReady();
  createRoot(root).render(
    <StrictMode>
      <Root />
    </StrictMode>,
  );
  await startBridge();
}
