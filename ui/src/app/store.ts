// The one application store shared by every feature.
import { createStore } from './observable';
import type { AppInfo, AppStatus, CoreEvent, GuildRef, HomeInstance, Profile, ProfileStatus, SessionView, Settings } from '../bridge/types';
import type { CoreError } from '../bridge/core';

export interface Selection {
  guild: GuildRef | null;
  channelId: string | null;
}

export interface AppState {
  boot: 'loading' | 'ready' | 'error';
  bootError: CoreError | null;
  version: string | null;
  testHooks: boolean;
  profile: ProfileStatus;
  session: SessionView | null;
  settings: Settings | null;
  werAnswered: boolean;
  home: HomeInstance | null;
  appInfo: AppInfo | null;
  selection: Selection;
  settingsPanel: string | null;
  pendingInvite: string | null;
  // A forget run is under way: the profile is being erased and the program
  // closes after it, so session changes it causes are not shown.
  forgetting: boolean;
}

export const initialAppState: AppState = {
  boot: 'loading',
  bootError: null,
  version: null,
  testHooks: false,
  profile: { state: 'fresh' },
  session: null,
  settings: null,
  werAnswered: false,
  home: null,
  appInfo: null,
  selection: { guild: null, channelId: null },
  settingsPanel: null,
  pendingInvite: null,
  forgetting: false,
};

export const appStore = createStore<AppState>(initialAppState);

const patch = (p: Partial<AppState>) => appStore.set((s) => ({ ...s, ...p }));

export function applyStatus(status: AppStatus): void {
  patch({
    boot: 'ready',
    bootError: null,
    version: status.version,
    testHooks: status.test_hooks,
    profile: status.profile,
    session: status.session,
    settings: status.settings,
    werAnswered: status.wer_answered,
    // The core leaves the member out when the build names no home instance.
    home: status.home ?? null,
  });
}

export function setBootError(error: CoreError): void {
  patch({ boot: 'error', bootError: error });
}

export const setSettings = (settings: Settings) => patch({ settings });
export const setAppInfo = (appInfo: AppInfo | null) => patch({ appInfo });

export function select(guild: GuildRef | null, channelId: string | null = null): void {
  patch({ selection: { guild, channelId } });
}

export const openSettings = (entry: string = 'accounts') => patch({ settingsPanel: entry });
export const closeSettings = () => patch({ settingsPanel: null });
export const setForgetting = (forgetting: boolean) => patch({ forgetting });
export const setPendingInvite = (text: string | null) => patch({ pendingInvite: text });

export function takePendingInvite(): string | null {
  const text = appStore.get().pendingInvite;
  if (text !== null) patch({ pendingInvite: null });
  return text;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;

export function applyCoreEvent(ev: CoreEvent): void {
  switch (ev.type) {
    case 'session.changed': {
      if (!isObject(ev.status)) return;
      // The erasure ends the session itself; showing the login page for a
      // profile on its way out would hide the run's outcome.
      if (appStore.get().forgetting) return;
      const status = ev.status as ProfileStatus;
      const session = isObject(ev.session) ? (ev.session as SessionView) : null;
      appStore.set((s) => {
        const sameAccount = session !== null && s.session !== null && session.handle === s.session.handle;
        const keepSelection = sameAccount && (status.state === 'logged_in' || status.state === 'replaced');
        const keepPanel = keepSelection && status.state === 'logged_in';
        return {
          ...s,
          profile: status,
          session,
          selection: keepSelection ? s.selection : { guild: null, channelId: null },
          settingsPanel: keepPanel ? s.settingsPanel : null,
        };
      });
      return;
    }
    case 'profile.updated': {
      if (!isObject(ev.profile)) return;
      const profile = ev.profile as unknown as Profile;
      appStore.set((s) => (s.session ? { ...s, session: { ...s.session, profile } } : s));
      return;
    }
    default:
      return;
  }
}
