// The guild feature's one dialog slot: opening a dialog replaces any other.
// Each dialog names the guild it acts on; one whose guild has left the store
// shows nothing.
import { createStore } from '../../../app/observable';
import type { GuildRef } from '../../../bridge/types';

export type DialogRequest =
  | { kind: 'join'; text: string; autoCheck: boolean }
  | { kind: 'invite-create'; guild: GuildRef }
  | { kind: 'guild-create' }
  | { kind: 'guild-settings'; guild: GuildRef }
  | { kind: 'guild-leave'; guild: GuildRef }
  | { kind: 'guild-delete'; guild: GuildRef }
  | { kind: 'channel-create'; guild: GuildRef; channelKind: 'text' | 'voice'; categoryId: string | null }
  | { kind: 'category-create'; guild: GuildRef }
  | { kind: 'channel-edit'; guild: GuildRef; channelId: string }
  | { kind: 'channel-delete'; guild: GuildRef; channelId: string };

export const dialogStore = createStore<DialogRequest | null>(null);

export const openDialog = (request: DialogRequest) => dialogStore.set(request);

// Closes the dialog only when it is still the one shown.
export function closeDialog(request?: DialogRequest): void {
  dialogStore.set((cur) => (request === undefined || cur === request ? null : cur));
}
