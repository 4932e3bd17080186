// Permission masks: 64 bits carried as decimal strings.
import type { Channel, GuildFull } from './types';

export const Perm = {
  view: 0n,
  send: 1n,
  attach: 2n,
  manageMessages: 3n,
  bit4: 4n,
  bit5: 5n,
  invite: 8n,
  manageChannels: 11n,
  manageGuild: 13n,
  pin: 14n,
  all: 63n,
} as const;

const MAX = (1n << 64n) - 1n;
const DIGITS = /^[0-9]{1,20}$/;

// Anything but 1 to 20 digits, or more than 64 bits, grants nothing.
export function parseMask(text: unknown): bigint {
  if (typeof text !== 'string' || !DIGITS.test(text)) return 0n;
  const v = BigInt(text);
  return v > MAX ? 0n : v;
}

export const has = (mask: bigint, bit: bigint) => (mask & (1n << bit)) !== 0n;
const without = (mask: bigint, bit: bigint) => mask & ~(1n << bit);

function finish(mask: bigint): bigint {
  if (!has(mask, Perm.view)) return 0n;
  let m = mask;
  if (!has(m, Perm.send)) m = without(without(m, Perm.attach), Perm.pin);
  if (!has(m, Perm.bit4)) m = without(m, Perm.bit5);
  return m;
}

// The mask of a member in a channel, or at guild level when `channel` is null.
export function effectivePerms(full: GuildFull, userId: string, channel: Channel | null): bigint {
  const guildId = full.guild.id;
  const isOwner = full.guild.owner_id === userId;
  const member = full.members.find((m) => m.user_id === userId);
  if (!member && !isOwner) return 0n;
  const roleIds = new Set((member?.roles ?? []).filter((r) => r !== guildId));
  let mask = 0n;
  for (const role of full.roles) {
    if (role.id === guildId || roleIds.has(role.id)) mask |= parseMask(role.perms);
  }
  if (isOwner || has(mask, Perm.all)) mask = MAX;
  if (channel) {
    const overrides = channel.overrides ?? [];
    const everyone = overrides.find((o) => o.role_id === guildId);
    if (everyone) mask = (mask & ~parseMask(everyone.deny)) | parseMask(everyone.allow);
    let deny = 0n;
    let allow = 0n;
    for (const o of overrides) {
      if (o.role_id !== guildId && roleIds.has(o.role_id)) {
        deny |= parseMask(o.deny);
        allow |= parseMask(o.allow);
      }
    }
    mask = ((mask & ~deny) | allow) & MAX;
  }
  return finish(mask);
}

export function isReadOnly(full: GuildFull, channel: Channel): boolean {
  const everyone = (channel.overrides ?? []).find((o) => o.role_id === full.guild.id);
  return everyone !== undefined && has(parseMask(everyone.deny), Perm.send);
}
