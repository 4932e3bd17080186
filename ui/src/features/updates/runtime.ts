// The page's one update machine, wired to the core, the preferences, the
// voice phase and what the user is doing.
import { appStore } from '../../app/store';
import { inCall, voicePhaseStore } from '../../app/voicePhase';
import { isEditable } from '../../app/globals';
import { coreCall } from '../../bridge/core';
import { onCoreEvent } from '../../bridge/events';
import { prefsStore } from '../../bridge/prefs';
import { storageGet, storageRemove, storageSet, StorageKeys } from '../../bridge/storage';
import { openLayers } from '../../ui/layers';
import { showToast } from '../../ui/toasts';
import { unsavedStore } from '../accounts/unsaved';
import { guildStore } from '../guilds/store';
import { chatView, composerFilesStore } from '../chat/view';
import { Updates, type PageInputs } from './controller';

let lastInput = -Infinity;

function fieldHasText(): boolean {
  const el = document.activeElement;
  if (!isEditable(el)) return false;
  const value = el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement ? el.value : (el as HTMLElement).textContent ?? '';
  return value.trim() !== '';
}

function pageInputs(): PageInputs {
  const pending = Object.values(guildStore.get().pending) as readonly (readonly { state?: string }[])[];
  return {
    focused: document.hasFocus(),
    sinceInputMs: performance.now() - lastInput,
    fieldHasText: fieldHasText(),
    layerOpen: appStore.get().settingsPanel !== null || openLayers().some((l) => l.kind === 'modal' || l.kind === 'settings'),
    unsaved: unsavedStore.get().entries.size > 0,
    sending: pending.some((list) => list.some((p) => p.state === 'sending')),
    composing: chatView.get().editing !== null || composerFilesStore.get() > 0,
  };
}

export const updates = new Updates({
  call: (op) => coreCall({ op }),
  now: () => Date.now(),
  storage: {
    get: () => storageGet(StorageKeys.updateAutotry),
    set: (text) => storageSet(StorageKeys.updateAutotry, text),
    remove: () => storageRemove(StorageKeys.updateAutotry),
  },
  inCall: () => inCall(),
  autoOn: () => prefsStore.get().autoInstallUpdates,
  page: pageInputs,
  toast: (key, params, timeoutMs) => showToast(key, { params, tone: 'ok', timeoutMs }),
});

let wired = false;

// Starts once the start-up is done; a build with test hooks never checks.
export function startUpdates(): void {
  const s = appStore.get();
  if (wired || s.boot !== 'ready' || s.testHooks) return;
  wired = true;
  const input = () => {
    lastInput = performance.now();
  };
  window.addEventListener('keydown', input, true);
  window.addEventListener('pointerdown', input, true);
  window.addEventListener('focus', () => updates.evaluate());
  window.addEventListener('online', () => updates.wake());
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'visible') return;
    updates.wake();
    updates.evaluate();
  });
  onCoreEvent((ev) => {
    if (ev.type === 'update.required' && typeof ev.host === 'string') updates.required(ev.host);
    else if (ev.type === 'guild.ready' && typeof ev.host === 'string') updates.hostReady(ev.host);
  });
  updates.store.subscribe(() => updates.evaluate());
  let wasCall = inCall();
  voicePhaseStore.subscribe(() => {
    const now = inCall();
    if (wasCall && !now) updates.evaluate();
    wasCall = now;
  });
  let auto = prefsStore.get().autoInstallUpdates;
  prefsStore.subscribe(() => {
    const next = prefsStore.get().autoInstallUpdates;
    if (next !== auto) {
      auto = next;
      updates.evaluate();
    }
  });
  void updates.start();
}
