// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { member, ME } from '../guilds/fixtures';
import { nextExpiry, typingText } from './typing';

const A = '01HUSER000000000000000000A';
const B = '01HUSER000000000000000000B';
const C = '01HUSER000000000000000000C';
const STRANGER = '01HUSER000000000000000000Z';
const members = [member(ME, [], 'Me'), member(B, [], 'Bea'), member(A, [], 'Al'), member(C, [], 'Cy')];

describe('typing indicator', () => {
  it.each([
    { name: 'nobody', entries: {}, want: null },
    { name: 'only this user', entries: { [ME]: 9000 }, want: null },
    { name: 'one member', entries: { [B]: 9000 }, want: { key: 'chat.typing.one', vars: { name: 'Bea' } } },
    { name: 'two members, by id', entries: { [B]: 9000, [A]: 9000 }, want: { key: 'chat.typing.two', vars: { first: 'Al', second: 'Bea' } } },
    { name: 'three members', entries: { [A]: 9000, [B]: 9000, [C]: 9000 }, want: { key: 'chat.typing.many', vars: {} } },
    { name: 'a time that has passed', entries: { [A]: 5000, [B]: 9000 }, want: { key: 'chat.typing.one', vars: { name: 'Bea' } } },
    { name: 'someone not a member', entries: { [STRANGER]: 9000 }, want: null },
  ] as { name: string; entries: Record<string, number>; want: unknown }[])('$name', ({ entries, want }) => {
    expect(typingText(entries, members, ME, 5000)).toEqual(want);
  });

  it('is drawn again when the earliest time ahead passes', () => {
    expect(nextExpiry({ [A]: 7000, [B]: 6000, [C]: 4000 }, 5000)).toBe(6000);
    expect(nextExpiry({ [A]: 4000 }, 5000)).toBeNull();
    expect(nextExpiry(undefined, 5000)).toBeNull();
  });
});
