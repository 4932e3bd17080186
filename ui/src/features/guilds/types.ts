// What the pages read of the core's guild records.

export type ChannelKind = 'text' | 'voice' | 'category' | 'unknown';

export interface ChannelOverride {
  role_id: string;
  allow: string;
  deny: string;
}

export interface Channel {
  id: string;
  guild_id: string;
  kind: ChannelKind;
  name: string;
  position: number;
  last_message_id?: string | null;
  overrides?: ChannelOverride[] | null;
  parent_id?: string | null;
  color?: string | null;
}

export interface RoleInfo {
  id: string;
  guild_id: string;
  name: string;
  color: number;
  position: number;
  perms: string;
}

export interface Member {
  user_id: string;
  guild_id: string;
  handle: string;
  display_name: string;
  description_md: string;
  avatar_sha256: string | null;
  roles: string[];
  joined_at: number;
  badge?: string | null;
}

export interface VoiceState {
  guild_id: string;
  channel_id: string | null;
  user_id: string;
  [k: string]: unknown;
}

export interface Guild {
  id: string;
  name: string;
  icon_sha256: string | null;
  description: string;
  owner_id: string;
  is_default?: boolean | null;
  max_upload_mb?: number | null;
}

export interface GuildFull {
  guild: Guild;
  channels: Channel[];
  roles: RoleInfo[];
  members: Member[];
  voice_states: VoiceState[];
}

export interface GuildListItem {
  host: string;
  host_pinned: boolean;
  my_user_id: string;
  full: GuildFull;
  stale: boolean;
}

export const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export function isGuildFull(v: unknown): v is GuildFull {
  if (!isObject(v) || !isObject(v.guild)) return false;
  const g = v.guild;
  return typeof g.id === 'string' && typeof g.name === 'string' && Array.isArray(v.channels) && Array.isArray(v.roles) && Array.isArray(v.members) && Array.isArray(v.voice_states ?? []);
}

export const guildKey = (host: string, guildId: string) => `${host}|${guildId}`;
export const channelKey = (host: string, channelId: string) => `${host}|${channelId}`;
