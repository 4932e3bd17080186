// Pending sends: from the request until the host's message arrives, the send
// is cancelled, or the user removes it. The nonce ties the answer, the upload
// progress and the host's event to one pending send.
import { coreCall, errorOf, featureErrorKey } from '../../bridge/core';
import { createStore } from '../../app/observable';
import { guildStore, reduceCoreEvent } from '../guilds/store';
import { channelKey } from '../guilds/types';
import { makeNonce } from './compose';
import type { PartedText } from '../../bridge/partedText';
import type { ChannelRef } from './loader';

export interface UploadFile {
  name: string;
  bytes_b64: string | PartedText;
}

export interface PendingSend {
  nonce: string;
  content: string;
  attachmentNames: string[];
  state: 'sending' | 'failed';
  errorKey?: string;
  progress?: { sent: number; total: number };
}

export interface SendRequest {
  channel: ChannelRef;
  content: string;
  files: UploadFile[];
  replyTo: string | null;
  replyMention: boolean;
}

const requests = new Map<string, SendRequest>();

// What a cancelled or put-back send gives back to its channel's composer.
export const putBackStore = createStore<(SendRequest & { seq: number }) | null>(null);
let putBackSeq = 0;

function setPending(key: string, fn: (list: readonly PendingSend[]) => readonly PendingSend[]): void {
  guildStore.set((s) => {
    const list = (s.pending[key] ?? []) as readonly PendingSend[];
    const next = fn(list);
    return next === list ? s : { ...s, pending: { ...s.pending, [key]: next } };
  });
}

export const pendingOf = (key: string) => (guildStore.get().pending[key] ?? []) as readonly PendingSend[];

export async function send(req: SendRequest): Promise<void> {
  const nonce = makeNonce();
  const key = channelKey(req.channel.host, req.channel.channelId);
  requests.set(nonce, req);
  setPending(key, (list) => [...list, { nonce, content: req.content, attachmentNames: req.files.map((f) => f.name), state: 'sending' }]);
  const body: { op: string } & Record<string, unknown> = {
    op: 'message.send',
    guild: { host: req.channel.host, guild_id: req.channel.guildId },
    channel_id: req.channel.channelId,
    content: req.content,
    attachments: req.files,
    nonce,
  };
  if (req.replyTo) {
    body.reply_to = req.replyTo;
    body.reply_mention = req.replyMention;
  }
  try {
    const message = await coreCall<Record<string, unknown>>(body);
    requests.delete(nonce);
    // the answer counts as the host's event, which clears the pending send
    guildStore.set((s) => reduceCoreEvent(s, { type: 'guild.event', host: req.channel.host, event: { t: 'message.create', d: { ...message, nonce } } }, Date.now()));
    setPending(key, (list) => (list.some((p) => p.nonce === nonce) ? list.filter((p) => p.nonce !== nonce) : list));
  } catch (e) {
    const error = errorOf(e);
    if (error.code === 'cancelled') {
      remove(key, nonce, true);
      return;
    }
    const errorKey = featureErrorKey('chat', error);
    setPending(key, (list) => list.map((p) => (p.nonce === nonce ? { ...p, state: 'failed', errorKey } : p)));
  }
}

export function remove(key: string, nonce: string, putBack = false): void {
  const req = requests.get(nonce);
  requests.delete(nonce);
  setPending(key, (list) => list.filter((p) => p.nonce !== nonce));
  if (putBack && req) putBackStore.set({ ...req, seq: ++putBackSeq });
}

export function retry(key: string, nonce: string): void {
  const req = requests.get(nonce);
  if (!req) return;
  remove(key, nonce);
  void send(req);
}

export async function cancel(nonce: string): Promise<boolean> {
  try {
    await coreCall({ op: 'message.cancel_send', nonce });
    return true;
  } catch {
    return false;
  }
}
