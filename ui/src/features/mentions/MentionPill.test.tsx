import { act, cleanup, render, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { appStore, initialAppState, select } from '../../app/store';
import { EMPTY_GUILDS, guildReady, guildStore } from '../guilds/store';
import type { GuildFull } from '../guilds/types';
import { MentionPill, MentionScope } from './MentionPill';

const H = 'https://h.test';
const G = '01HG00000000000000000000G1';
const ME = '01HME0000000000000000000ME';
const BEA = '01HBEA00000000000000000BEA';
const member = (user_id: string, display_name: string, badge: string | null = null) => ({ user_id, guild_id: G, handle: `${display_name.toLowerCase()}@h.test`, display_name, description_md: '', avatar_sha256: null, roles: [], joined_at: 0, badge });
const full: GuildFull = { guild: { id: G, name: 'G', icon_sha256: null, description: '', owner_id: BEA }, channels: [], roles: [], members: [member(ME, 'Me'), member(BEA, 'Bea', 'dev')], voice_states: [] };

afterEach(() => {
  cleanup();
  guildStore.set(EMPTY_GUILDS);
  appStore.set(initialAppState);
});

// a pill alone reads the stores itself; in a text it reads them through the text's scope
const places: [string, (n: ReactNode) => ReactNode][] = [
  ['alone', (n) => n],
  ['in a scope', (n) => <MentionScope>{n}</MentionScope>],
];

describe.each(places)('mention pill %s', (_, place) => {
  it('names a member of the selected guild and is a member menu target', () => {
    guildStore.set(guildReady(EMPTY_GUILDS, H, ME, [full]));
    select({ host: H, guild_id: G });
    render(place(<MentionPill userId={BEA} />));
    const pill = screen.getByRole('button', { name: 'Mention de Bea' });
    expect(pill.textContent).toContain('@Bea');
    expect(pill.className).not.toContain('mention-me');
    expect({ ...pill.dataset }).toEqual({ ctx: 'member', ctxHost: H, ctxGuildId: G, ctxUserId: BEA, ctxSource: 'mention' });
    expect(pill.querySelector('.badge-dev')).not.toBeNull();
  });

  it('highlights this user', () => {
    guildStore.set(guildReady(EMPTY_GUILDS, H, ME, [full]));
    select({ host: H, guild_id: G });
    render(place(<MentionPill userId={ME} />));
    expect(screen.getByRole('button', { name: 'Mention de Me' }).className).toContain('mention-me');
  });

  const unknown: [string, () => void][] = [
    ['an id outside the member list', () => {
      guildStore.set(guildReady(EMPTY_GUILDS, H, ME, [full]));
      select({ host: H, guild_id: G });
    }],
    ['no guild selected', () => guildStore.set(guildReady(EMPTY_GUILDS, H, ME, [full]))],
  ];
  it.each(unknown)('reads "@unknown user" for %s, as text', (_, arrange) => {
    arrange();
    const { container } = render(place(<MentionPill userId="01HNOBODY00000000000000000" />));
    expect(container.textContent).toBe('@utilisateur inconnu');
    expect(container.querySelector('button')).toBeNull();
  });

  it('follows a rename and a change of guild', () => {
    guildStore.set(guildReady(EMPTY_GUILDS, H, ME, [full]));
    select({ host: H, guild_id: G });
    render(place(<MentionPill userId={BEA} />));
    const renamed = { ...full, members: [member(ME, 'Me'), member(BEA, 'Beatrix', 'dev')] };
    act(() => guildStore.set(guildReady(EMPTY_GUILDS, H, ME, [renamed])));
    expect(screen.getByRole('button', { name: 'Mention de Beatrix' })).not.toBeNull();
    act(() => select(null));
    expect(screen.queryByRole('button')).toBeNull();
    expect(screen.getByText('@utilisateur inconnu')).not.toBeNull();
  });
});
