// What the pages read of the core's messages.
export interface Attachment {
  sha256: string;
  name: string;
  mime: string;
  size: number;
  width?: number | null;
  height?: number | null;
  [k: string]: unknown;
}

export interface MessageRef {
  message_id: string;
  author_id: string;
  snippet: string;
  deleted: boolean;
}

export interface Message {
  id: string;
  channel_id: string;
  guild_id: string;
  author_id: string;
  content: string;
  attachments: Attachment[];
  created_at_ms: number;
  edited_at_ms: number | null;
  nonce: string | null;
  mentions?: string[];
  reference?: MessageRef | null;
  pinned_at_ms?: number | null;
  pinned_by?: string | null;
}

export function isMessage(v: unknown): v is Message {
  if (typeof v !== 'object' || v === null) return false;
  const m = v as Record<string, unknown>;
  return typeof m.id === 'string' && m.id !== '' && typeof m.channel_id === 'string' && typeof m.author_id === 'string' && typeof m.content === 'string' && typeof m.created_at_ms === 'number' && Array.isArray(m.attachments ?? []);
}
