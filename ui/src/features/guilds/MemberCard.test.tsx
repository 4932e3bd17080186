import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { appStore, initialAppState } from '../../app/store';
import { prefsStore, updatePrefs } from '../../bridge/prefs';
import { applyLanguage } from '../../i18n/i18n';
import { invokeCommand, registerCommand } from './bus';
import { G, guildFull, H, member, ME, OTHER } from './fixtures';
import { cardStore, joinedAtMs, MemberCard } from './MemberCard';
import { EMPTY_GUILDS, guildReady, guildStore } from './store';
import type { GuildFull } from './types';

const JOINED = Date.UTC(2024, 2, 5, 12);
function guild(): GuildFull {
  const full = guildFull({ members: [member(ME, [], 'Me'), { ...member(OTHER, [], 'Bea'), handle: 'bea@far.test', description_md: 'Likes **owls**', joined_at: JOINED / 1000, badge: 'dev' }] });
  full.guild.owner_id = OTHER;
  return full;
}

const open = (userId: string) => act(() => invokeCommand('profile.open', { host: H, guildId: G, userId, anchor: document.body }));

beforeAll(() => applyLanguage('en'));
afterEach(() => {
  cleanup();
  cardStore.set(null);
  guildStore.set(EMPTY_GUILDS);
  appStore.set(initialAppState);
  updatePrefs({ streamerMode: false });
});

describe('join time', () => {
  it.each([
    [0, null],
    [-5, null],
    [Number.NaN, null],
    [1_709_640_000, 1_709_640_000_000],
    [1_709_640_000_000, 1_709_640_000_000],
  ])('%d reads as %o ms', (v, want) => {
    expect(joinedAtMs(v)).toBe(want);
  });
});

describe('member card', () => {
  it('shows a member: name, badge, crown, handle before its at sign, about and the join date, and Mention where a composer takes it', () => {
    guildStore.set(guildReady(EMPTY_GUILDS, H, ME, [guild()]));
    const offMention = registerCommand('composer.insertMention', () => {});
    render(<MemberCard />);
    open(OTHER);
    const card = screen.getByRole('dialog', { name: "Bea's profile" });
    expect(card.querySelector('.member-card-name')?.textContent).toBe('Beadev');
    expect(screen.getByLabelText('Server owner')).toBeInTheDocument();
    expect(screen.getByTestId('member-card-handle').textContent).toBe('@bea');
    expect(card.querySelector('.member-card-about strong')?.textContent).toBe('owls');
    expect(card.querySelector('.member-card-since')?.textContent).toBe('Member since 5 March 2024');
    expect([...card.querySelectorAll('.member-card-actions button')].map((b) => b.textContent)).toEqual(['Mention']);
    offMention();
  });

  it('hides the handle in streamer mode', () => {
    guildStore.set(guildReady(EMPTY_GUILDS, H, ME, [guild()]));
    updatePrefs({ streamerMode: true });
    expect(prefsStore.get().streamerMode).toBe(true);
    render(<MemberCard />);
    open(OTHER);
    expect(screen.getByTestId('member-card-handle').textContent).toBe('Handle hidden');
  });

  it('offers this user the profile and settings, and falls back to the session profile outside the member list', () => {
    const full = guild();
    full.members = full.members.filter((m) => m.user_id !== ME);
    guildStore.set(guildReady(EMPTY_GUILDS, H, ME, [full]));
    appStore.set({ ...initialAppState, session: { handle: 'me@guilds.test', profile: { handle: 'me@guilds.test', display_name: 'Session Me', description_md: null, avatar_sha256: null } } });
    render(<MemberCard />);
    open(ME);
    const card = screen.getByRole('dialog', { name: "Session Me's profile" });
    expect([...card.querySelectorAll('.member-card-actions button')].map((b) => b.textContent)).toEqual(['Edit profile', 'Account settings']);
    expect(card.querySelector('.member-card-since')).toBeNull();
    act(() => (card.querySelector('.member-card-actions button') as HTMLButtonElement).click());
    expect(appStore.get().settingsPanel).toBe('profile');
    expect(screen.queryByTestId('member-card')).toBeNull();
  });

  it('closes when the member leaves the guild, and opens nothing for a stranger', () => {
    guildStore.set(guildReady(EMPTY_GUILDS, H, ME, [guild()]));
    render(<MemberCard />);
    open(OTHER);
    expect(screen.getByTestId('member-card')).toBeInTheDocument();
    act(() => guildStore.set(guildReady(EMPTY_GUILDS, H, ME, [{ ...guild(), members: [member(ME)] }])));
    expect(screen.queryByTestId('member-card')).toBeNull();
    open('01HUSER00000000000000STRAN');
    expect(screen.queryByTestId('member-card')).toBeNull();
  });
});
