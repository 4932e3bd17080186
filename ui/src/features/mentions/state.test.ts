import { afterEach, describe, expect, it, vi } from 'vitest';
import { appStore, initialAppState } from '../../app/store';
import { accountDoc, emptyDoc } from '../guilds/accountStore';
import { channelKey, type GuildFull } from '../guilds/types';

const core = vi.hoisted(() => ({ calls: [] as { op: string }[] }));
vi.mock('../../bridge/core', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../../bridge/core')>()),
  coreCall: async (req: { op: string }) => {
    core.calls.push(req);
    return req.op === 'guild.list' ? [] : [];
  },
}));

const { startMentions, tracker } = await import('./state');

const H = 'https://h.test';
const G = '01HG00000000000000000000G1';
const C = '01HC00000000000000000000C1';
const ME = '01HME0000000000000000000ME';
const guild: GuildFull = { guild: { id: G, name: 'G', icon_sha256: null, description: '', owner_id: ME }, channels: [{ id: C, guild_id: G, kind: 'text', name: 'c', position: 0, last_message_id: null }], roles: [], members: [], voice_states: [] };
const emit = (detail: unknown) => window.dispatchEvent(new CustomEvent('core-event', { detail }));
const session = (account_id: string) => ({ handle: `${account_id}@h.test`, origin: H, account_id, profile: null });
const mention = (n: number) => ({ type: 'guild.event', host: H, event: { t: 'message.create', d: { id: `01HM${String(n).padStart(22, '0')}`, channel_id: C, guild_id: G, author_id: 'X', content: '', attachments: [], created_at_ms: n, edited_at_ms: null, nonce: null, mentions: [ME] } } });

afterEach(() => {
  appStore.set(initialAppState);
  accountDoc.set(emptyDoc());
});

describe('the tracker’s subscription', () => {
  const cases: [string, unknown, number][] = [
    ['the same account keeps the counts', { type: 'session.changed', status: { state: 'logged_in' }, session: session('A') }, 1],
    ['another account clears them', { type: 'session.changed', status: { state: 'logged_in' }, session: session('B') }, 0],
    ['logging out clears them', { type: 'session.changed', status: { state: 'logged_out' }, session: null }, 0],
  ];
  it.each(cases)('%s', async (_, change, total) => {
    appStore.set({ ...initialAppState, profile: { state: 'logged_in' } as never, session: session('A') as never });
    const stop = startMentions();
    emit({ type: 'guild.ready', host: H, user_id: ME, guilds: [guild] });
    emit(mention(1));
    expect(tracker.getView().channels.get(channelKey(H, C))).toEqual({ unread: true, mentions: 1 });
    emit(change);
    expect(tracker.getView().total).toBe(total);
    stop();
  });

  it('lists the guilds on start and again after a lagged stream', async () => {
    core.calls.length = 0;
    const stop = startMentions();
    window.dispatchEvent(new CustomEvent('core-event-lagged', { detail: { missed: 3 } }));
    expect(core.calls.filter((c) => c.op === 'guild.list')).toHaveLength(2);
    stop();
  });
});
