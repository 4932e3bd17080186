// What the user can do to one message: rights, edit, delete, pin, copy, and
// jumping to a message. Answers are applied at once through the same
// reducers as the host's events.
import { appStore } from '../../app/store';
import { coreCall, errorOf, featureErrorKey, type CoreError } from '../../bridge/core';
import { showToast } from '../../ui/toasts';
import { displayLabel } from '../../ui/Name';
import { applySelection } from '../guilds/selection';
import { effectivePerms, has, Perm } from '../guilds/perms';
import { guildEvent, guildStore, type GuildEntry } from '../guilds/store';
import { channelKey, type Channel, type Member } from '../guilds/types';
import { loadAround } from './loader';
import { chatView, patchView, rememberDeleted, requestScroll } from './view';
import type { Message } from './types';

export interface Rights {
  own: boolean;
  reply: boolean;
  edit: boolean;
  delete: boolean;
  // deleting someone else's message
  moderate: boolean;
  pin: boolean;
}

export function messageRights(entry: GuildEntry, channel: Channel, m: Pick<Message, 'author_id'>): Rights {
  const mask = effectivePerms(entry.full, entry.myUserId, channel);
  const own = m.author_id === entry.myUserId;
  const manage = has(mask, Perm.manageMessages);
  const moderate = !own && manage;
  return { own, reply: has(mask, Perm.send), edit: own, delete: own || moderate, moderate, pin: has(mask, Perm.pin) || (manage && has(mask, Perm.send)) };
}

const TOKEN = /<@([0-7][0-9A-HJKMNP-TV-Z]{25})>/g;

// Mention tokens as an at sign and the member's label.
export function resolveMentions(text: string, members: readonly Member[], unknown: string): string {
  return text.replace(TOKEN, (_, id: string) => {
    const m = members.find((x) => x.user_id === id);
    return `@${m ? displayLabel(m) : unknown}`;
  });
}

export interface Located {
  entry: GuildEntry;
  channel: Channel;
  message: Message | null;
}

export function locate(host: string, guildId: string, channelId: string, messageId?: string): Located | null {
  const s = guildStore.get();
  const entry = s.guilds[`${host}|${guildId}`];
  const channel = entry?.full.channels.find((c) => c.id === channelId);
  if (!entry || !channel) return null;
  const w = s.messages[channelKey(host, channelId)];
  const message = messageId ? (w?.items.find((m) => m.id === messageId) ?? w?.arrived.find((m) => m.id === messageId) ?? null) : null;
  return { entry, channel, message };
}

const apply = (host: string, t: string, d: Record<string, unknown>) => guildStore.set((s) => guildEvent(s, host, t, d, Date.now()));
const guildRef = (entry: GuildEntry) => ({ host: entry.host, guild_id: entry.full.guild.id });
export const chatErrorKey = (e: unknown) => featureErrorKey('chat', errorOf(e));

export async function editMessage(entry: GuildEntry, m: Message, content: string): Promise<void> {
  const edited = await coreCall<Message>({ op: 'message.edit', guild: guildRef(entry), message_id: m.id, content });
  if (edited && typeof edited === 'object') apply(entry.host, 'message.update', edited as unknown as Record<string, unknown>);
}

export async function deleteMessage(entry: GuildEntry, m: Message): Promise<void> {
  await coreCall({ op: 'message.delete', guild: guildRef(entry), message_id: m.id });
  rememberDeleted(m.id);
  apply(entry.host, 'message.delete', { id: m.id, channel_id: m.channel_id, guild_id: m.guild_id || entry.full.guild.id });
}

const PIN_TOAST_MS = 3000;
const PIN_GONE_MS = 5000;

export async function togglePin(entry: GuildEntry, m: Message): Promise<void> {
  const pinned = typeof m.pinned_at_ms === 'number';
  try {
    if (pinned) {
      await coreCall({ op: 'message.unpin', guild: guildRef(entry), message_id: m.id });
      apply(entry.host, 'message.unpin', { id: m.id, channel_id: m.channel_id, guild_id: entry.full.guild.id });
    } else {
      const answer = await coreCall<Message>({ op: 'message.pin', guild: guildRef(entry), message_id: m.id });
      if (answer && typeof answer === 'object') apply(entry.host, 'message.pin', { ...answer, guild_id: answer.guild_id || entry.full.guild.id } as unknown as Record<string, unknown>);
    }
    showToast(pinned ? 'chat.pin.unpinned' : 'chat.pin.pinned', { tone: 'ok', timeoutMs: PIN_TOAST_MS });
  } catch (e) {
    const error: CoreError = errorOf(e);
    if (error.code === 'server' && error.server === 'not_found') showToast('chat.pin.unavailable', { tone: 'warn', timeoutMs: PIN_GONE_MS });
    else showToast(featureErrorKey('chat', error), { tone: 'warn' });
  }
}

export async function copyText(text: string, okKey = 'chat.toast.copied', failKey = 'chat.toast.copy_failed'): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    showToast(okKey, { tone: 'ok', timeoutMs: 2500 });
  } catch {
    showToast(failKey, { tone: 'warn' });
  }
}

const JUMP_TOAST_MS = 4000;

// Selects the channel that holds the message and scrolls to it, loading a
// window around it when it is not held.
export async function jumpToMessage(host: string, channelId: string, messageId: string): Promise<void> {
  const s = guildStore.get();
  const entry = Object.values(s.guilds).find((g) => g.host === host && g.full.channels.some((c) => c.id === channelId && c.kind === 'text'));
  if (!entry) {
    showToast('chat.jump.not_found', { timeoutMs: JUMP_TOAST_MS });
    return;
  }
  const sel = appStore.get().selection;
  if (sel.guild?.host !== host || sel.guild.guild_id !== entry.full.guild.id || sel.channelId !== channelId) applySelection({ guild: guildRef(entry), channelId });
  const key = channelKey(host, channelId);
  if (guildStore.get().messages[key]?.items.some((m) => m.id === messageId)) {
    requestScroll(key, messageId);
    return;
  }
  // asked first, so that the rebuilt list opens on the target
  requestScroll(key, messageId);
  const drop = () => chatView.get().jump?.messageId === messageId && patchView({ jump: null });
  try {
    const r = await loadAround({ host, guildId: entry.full.guild.id, channelId }, messageId);
    if (r === 'missing') {
      drop();
      showToast('chat.jump.not_found', { timeoutMs: JUMP_TOAST_MS });
    }
  } catch (e) {
    drop();
    showToast(chatErrorKey(e), { tone: 'warn', timeoutMs: JUMP_TOAST_MS });
  }
}

export function startEdit(key: string): void {
  patchView({ editing: key, confirmDelete: null });
}

export function askDelete(key: string): void {
  patchView({ confirmDelete: { key, errorKey: null } });
}

