// Page-wide state of the message view: what is being edited or confirmed,
// the image in the viewer, jump requests, and ids seen deleted.
import { createStore } from '../../app/observable';
import type { Attachment } from './types';

export interface ViewerImage {
  host: string;
  attachment: Attachment;
}

export interface JumpRequest {
  channelKey: string;
  messageId: string;
  seq: number;
}

export interface ChatView {
  // channel key + "|" + message id
  editing: string | null;
  confirmDelete: { key: string; errorKey: string | null } | null;
  viewer: ViewerImage | null;
  jump: JumpRequest | null;
  flash: string | null;
  announce: string;
  deleted: ReadonlySet<string>;
}

export const chatView = createStore<ChatView>({ editing: null, confirmDelete: null, viewer: null, jump: null, flash: null, announce: '', deleted: new Set() });

export const messageKey = (channelKey: string, messageId: string) => `${channelKey}|${messageId}`;

export const patchView = (p: Partial<ChatView>) => chatView.set((v) => ({ ...v, ...p }));

export function rememberDeleted(id: string): void {
  chatView.set((v) => (v.deleted.has(id) ? v : { ...v, deleted: new Set([...v.deleted, id]) }));
}

let jumpSeq = 0;
export function requestScroll(channelKey: string, messageId: string): void {
  patchView({ jump: { channelKey, messageId, seq: ++jumpSeq } });
}

export function announce(text: string): void {
  // a repeat of the same text is announced again
  patchView({ announce: '' });
  queueMicrotask(() => patchView({ announce: text }));
}

// Files attached to the composer or still being read; the update driver
// waits while there are any.
export const composerFilesStore = createStore(0);
