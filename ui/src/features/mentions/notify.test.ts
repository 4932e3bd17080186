// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { DEFAULT_PREFS, type Prefs } from '../../bridge/prefs';
import { emptyDoc } from '../guilds/accountStore';
import { isMuted, shouldFlash, shouldPing, type Surroundings } from './notify';

const at = { host: 'https://h.test', guildId: '01HG00000000000000000000G1', channelId: '01HC00000000000000000000C1' };
const here = `${at.host}|${at.channelId}`;
const s = (over: Partial<Omit<Surroundings, 'prefs'>> & { prefs?: Partial<Prefs> } = {}): Surroundings => ({ streamer: false, focused: false, selectedChannel: null, ...over, prefs: { ...DEFAULT_PREFS, ...over.prefs } });

describe('mention notifications', () => {
  const ping: [string, Surroundings, boolean][] = [
    ['blurred window', s(), true],
    ['focused window, another channel', s({ focused: true, selectedChannel: 'https://h.test|other' }), true],
    ['focused window on that channel', s({ focused: true, selectedChannel: here }), false],
    ['blurred window on that channel', s({ selectedChannel: here }), true],
    ['streamer mode', s({ streamer: true }), false],
    ['do-not-disturb', s({ prefs: { dnd: true } }), false],
  ];
  it.each(ping)('ping: %s', (_, sur, want) => {
    expect(shouldPing(at, sur)).toBe(want);
  });

  const flash: [string, Surroundings, boolean][] = [
    ['blurred window', s(), true],
    ['focused window', s({ focused: true }), false],
    ['flashing switched off', s({ prefs: { flashTaskbar: false } }), false],
    ['do-not-disturb', s({ prefs: { dnd: true } }), false],
    ['streamer mode', s({ streamer: true }), false],
  ];
  it.each(flash)('flash: %s', (_, sur, want) => {
    expect(shouldFlash(sur)).toBe(want);
  });

  it('counts a channel or its guild as muted', () => {
    const doc = emptyDoc();
    expect(isMuted(at, doc)).toBe(false);
    expect(isMuted(at, { ...doc, mutedChannels: { [here]: true } })).toBe(true);
    expect(isMuted(at, { ...doc, mutedGuilds: { [`${at.host}|${at.guildId}`]: true } })).toBe(true);
  });
});
