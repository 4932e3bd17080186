// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { effectivePerms, has, isReadOnly, parseMask, Perm } from './perms';
import { ch, G, guildFull, member, ME, OTHER, role } from './fixtures';

const bits = (...b: number[]) => b.reduce((m, x) => m | (1n << BigInt(x)), 0n).toString();
const ALL = (1n << 64n) - 1n;

describe('parseMask', () => {
  it.each([
    ['0', 0n],
    ['1', 1n],
    ['18446744073709551615', ALL],
    ['18446744073709551616', 0n],
    ['99999999999999999999', 0n],
    ['123456789012345678901', 0n],
    ['', 0n],
    ['-1', 0n],
    ['1e3', 0n],
    [' 7', 0n],
    ['0x10', 0n],
    [7, 0n],
    [null, 0n],
  ])('%j gives %s', (text, want) => {
    expect(parseMask(text)).toBe(want);
  });
});

describe('effectivePerms', () => {
  const ROLE = '01HROLE0000000000000000MOD';
  const cases: { name: string; everyone: string; mine?: string; owner?: boolean; overrides?: { role_id: string; allow: string; deny: string }[]; channel?: boolean; user?: string; want: bigint }[] = [
    { name: 'the everyone role alone', everyone: bits(0, 1, 2), want: BigInt(bits(0, 1, 2)) },
    { name: 'roles OR together', everyone: bits(0, 1), mine: bits(11), want: BigInt(bits(0, 1, 11)) },
    { name: 'without bit 0 nothing', everyone: bits(1, 2, 11), want: 0n },
    { name: 'without bit 1 attach and pin go', everyone: bits(0, 2, 14, 3), want: BigInt(bits(0, 3)) },
    { name: 'without bit 4 bit 5 goes', everyone: bits(0, 1, 5), want: BigInt(bits(0, 1)) },
    { name: 'bit 4 keeps bit 5', everyone: bits(0, 1, 4, 5), want: BigInt(bits(0, 1, 4, 5)) },
    { name: 'bit 63 gives every bit', everyone: bits(0), mine: bits(63), want: ALL },
    { name: 'the owner has every bit', everyone: '0', owner: true, want: ALL },
    { name: 'a stranger has nothing', everyone: bits(0, 1), user: '01HUSER0000000000000STRANGE', want: 0n },
    {
      name: 'a channel denying send to everyone takes attach and pin too, whatever a role grants',
      everyone: bits(0, 1, 2, 14),
      mine: bits(2, 14),
      channel: true,
      overrides: [{ role_id: G, allow: '0', deny: bits(1) }],
      want: BigInt(bits(0)),
    },
    {
      name: 'a role override gives back what the everyone override took',
      everyone: bits(0, 1),
      mine: '0',
      channel: true,
      overrides: [
        { role_id: G, allow: '0', deny: bits(1) },
        { role_id: ROLE, allow: bits(1), deny: '0' },
      ],
      want: BigInt(bits(0, 1)),
    },
    {
      name: 'a channel denying view to everyone gives 0',
      everyone: bits(0, 1),
      channel: true,
      overrides: [{ role_id: G, allow: '0', deny: bits(0) }],
      want: 0n,
    },
    {
      name: 'guild level ignores overrides',
      everyone: bits(0, 1),
      overrides: [{ role_id: G, allow: '0', deny: bits(0) }],
      want: BigInt(bits(0, 1)),
    },
  ];
  it.each(cases)('$name', (c) => {
    const full = guildFull({ roles: [role(G, c.everyone), role(ROLE, c.mine ?? '0')], members: [member(ME, c.mine !== undefined ? [ROLE] : []), member(OTHER)] });
    if (c.owner) full.guild.owner_id = ME;
    const channel = ch('01HCHAN0000000000000000GEN', 'text', 0, { overrides: c.overrides ?? [] });
    expect(effectivePerms(full, c.user ?? ME, c.channel ? channel : null)).toBe(c.want);
  });

  it('reads a channel as read-only when the everyone override denies send', () => {
    const full = guildFull();
    expect(isReadOnly(full, ch('A', 'text', 0, { overrides: [{ role_id: G, allow: '0', deny: bits(1) }] }))).toBe(true);
    expect(isReadOnly(full, ch('A', 'text', 0, { overrides: [{ role_id: 'R', allow: '0', deny: bits(1) }] }))).toBe(false);
    expect(isReadOnly(full, ch('A', 'text', 0))).toBe(false);
    expect(has(ALL, Perm.all)).toBe(true);
  });
});
