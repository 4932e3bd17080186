// Loading the application status, and settling the language with the profile.
import { applyCoreEvent, applyStatus, appStore, setBootError, setSettings } from '../app/store';
import { coreCall, errorOf } from './core';
import { onCoreEvent, onCoreEventLagged } from './events';
import type { AppStatus, Settings } from './types';
import { installTestHooks } from '../app/testHooks';
import { applyLanguage, currentLanguage, followSystem, hasStoredLanguage } from '../i18n/i18n';

export function systemTag(): string | null {
  return appStore.get().appInfo?.ui_language ?? globalThis.navigator?.language ?? null;
}

export async function sendLanguageSetting(language: Settings['language']): Promise<void> {
  try {
    const settings = await coreCall<Settings>({ op: 'settings.set', patch: { language } });
    if (settings && typeof settings === 'object') setSettings(settings);
  } catch {
    // the pages keep the language already applied; the next status load settles it
  }
}

async function settleLanguage(setting: unknown): Promise<void> {
  if (setting === 'fr' || setting === 'en') {
    if (setting !== currentLanguage()) applyLanguage(setting);
  } else if (setting === 'system') {
    // a choice made before the profile existed moves into it
    if (hasStoredLanguage()) await sendLanguageSetting(currentLanguage());
    else followSystem(systemTag());
  }
}

export async function loadStatus(): Promise<boolean> {
  let status: AppStatus;
  try {
    status = await coreCall<AppStatus>({ op: 'app.status' });
  } catch (e) {
    setBootError(errorOf(e));
    return false;
  }
  applyStatus(status);
  // the same build flag as app_info's, which lets the page tests keep the hooks while the status says no
  if (status.test_hooks === true || appStore.get().appInfo?.test_hooks === true) installTestHooks();
  await settleLanguage(status.settings?.language);
  return true;
}

let started = false;

export function startBridge(): Promise<boolean> {
  if (started) return Promise.resolve(appStore.get().boot === 'ready');
  started = true;
  onCoreEvent(applyCoreEvent);
  onCoreEventLagged(() => {
    void loadStatus();
  });
  return loadStatus();
}
