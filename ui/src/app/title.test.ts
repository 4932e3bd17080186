// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { documentTitle } from './title';

describe('document title', () => {
  const cases: [string, Parameters<typeof documentTitle>[0], boolean, string][] = [
    ['count over 99, text channel, guild', { mentions: 150, guildName: 'Friends', channel: { name: 'general', kind: 'text' } }, true, '(99+) #general – Friends – Brindle'],
    ['exactly 99', { mentions: 99, guildName: 'Friends', channel: { name: 'general', kind: 'text' } }, true, '(99) #general – Friends – Brindle'],
    ['voice channel, no count', { mentions: 0, guildName: ' Friends ', channel: { name: 'Lounge', kind: 'voice' } }, true, 'Lounge – Friends – Brindle'],
    ['blank guild name', { mentions: 1, guildName: '   ', channel: { name: 'general', kind: 'text' } }, true, '(1) #general – Brindle'],
    ['no guild selected', { mentions: 3, guildName: 'Friends', channel: { name: 'general', kind: 'text' } }, false, '(3) Brindle'],
    ['nothing at all', { mentions: 0, guildName: null, channel: null }, false, 'Brindle'],
  ];
  for (const [name, inputs, selected, title] of cases) it(name, () => expect(documentTitle(inputs, selected)).toBe(title));
});
