// Small guild records for the tests.
import type { Channel, GuildFull, Member, RoleInfo } from './types';

export const H = 'https://guilds.test';
export const G = '01HGUILD00000000000000000A';
export const ME = '01HUSER000000000000000000M';
export const OTHER = '01HUSER000000000000000000B';

export const ch = (id: string, kind: Channel['kind'], position: number, extra: Partial<Channel> = {}): Channel => ({ id, guild_id: G, kind, name: id.toLowerCase(), position, ...extra });
export const role = (id: string, perms: string): RoleInfo => ({ id, guild_id: G, name: id, color: 0, position: 0, perms });
export const member = (user_id: string, roles: string[] = [], display_name = ''): Member => ({ user_id, guild_id: G, handle: `${user_id.toLowerCase()}@guilds.test`, display_name, description_md: '', avatar_sha256: null, roles, joined_at: 0 });

export function guildFull(over: Partial<GuildFull> & { id?: string; name?: string; is_default?: boolean } = {}): GuildFull {
  const id = over.id ?? G;
  return {
    guild: { id, name: over.name ?? 'Home', icon_sha256: null, description: '', owner_id: OTHER, is_default: over.is_default },
    channels: over.channels ?? [ch('01HCHAN0000000000000000GEN', 'text', 0, { guild_id: id, name: 'general' })],
    roles: over.roles ?? [role(id, '3')],
    members: over.members ?? [member(ME), member(OTHER)],
    voice_states: over.voice_states ?? [],
  };
}
