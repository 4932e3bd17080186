// @vitest-environment node
import { beforeEach, describe, expect, it } from 'vitest';
import { appStore, applyCoreEvent, initialAppState, openSettings, select, takePendingInvite, setPendingInvite } from './store';

const guild = { host: 'https://h.example', guild_id: '01G' };

function loggedIn(handle: string) {
  appStore.set({ ...initialAppState, boot: 'ready', profile: { state: 'logged_in' }, session: { handle, account_id: 'A1' } });
  select(guild, '01C');
  openSettings('about');
}

describe('session.changed', () => {
  beforeEach(() => appStore.set(initialAppState));

  const cases = [
    { name: 'logged in, same handle', state: 'logged_in', handle: 'ann@h', keepsSelection: true, keepsPanel: true },
    { name: 'replaced, same handle', state: 'replaced', handle: 'ann@h', keepsSelection: true, keepsPanel: false },
    { name: 'logged in, other handle', state: 'logged_in', handle: 'bob@h', keepsSelection: false, keepsPanel: false },
    { name: 'bound and logged out', state: 'bound_logged_out', handle: null, keepsSelection: false, keepsPanel: false },
    { name: 'bound and logged out keeping a session view', state: 'bound_logged_out', handle: 'ann@h', keepsSelection: false, keepsPanel: false },
  ];
  for (const c of cases) {
    it(c.name, () => {
      loggedIn('ann@h');
      const session = c.handle ? { handle: c.handle } : null;
      applyCoreEvent({ type: 'session.changed', status: { state: c.state }, session });
      const s = appStore.get();
      expect(s.profile).toEqual({ state: c.state });
      expect(s.session).toEqual(session);
      expect(s.selection).toEqual(c.keepsSelection ? { guild, channelId: '01C' } : { guild: null, channelId: null });
      expect(s.settingsPanel).toBe(c.keepsPanel ? 'about' : null);
    });
  }

  it('profile.updated replaces the session profile only when logged in', () => {
    const profile = { handle: 'ann@h', display_name: 'Ann', description_md: null, avatar_sha256: null };
    applyCoreEvent({ type: 'profile.updated', profile });
    expect(appStore.get().session).toBeNull();
    loggedIn('ann@h');
    applyCoreEvent({ type: 'profile.updated', profile });
    expect(appStore.get().session?.profile).toEqual(profile);
  });

  it('other events leave the store as it is', () => {
    loggedIn('ann@h');
    const before = appStore.get();
    applyCoreEvent({ type: 'guild.ready', host: 'x' });
    expect(appStore.get()).toBe(before);
  });

  it('the pending invite is read once', () => {
    setPendingInvite('https://h.example/i/abc');
    expect(takePendingInvite()).toBe('https://h.example/i/abc');
    expect(takePendingInvite()).toBeNull();
  });

  it('openSettings without an entry opens the account panel', () => {
    openSettings();
    expect(appStore.get().settingsPanel).toBe('accounts');
  });
});
