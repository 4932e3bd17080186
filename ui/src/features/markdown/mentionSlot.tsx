// The mention pill is the mentions feature's; until it registers, a mention
// shows as a plain placeholder.
import type { ComponentType, ReactNode } from 'react';
import { createStore, useStore } from '../../app/observable';

export type MentionComponent = ComponentType<{ userId: string }>;
// Drawn around a text that may hold pills: what they all read, read once.
export type MentionScope = ComponentType<{ children: ReactNode }>;

interface Slot {
  pill: MentionComponent;
  scope: MentionScope | null;
}

const slot = createStore<Slot | null>(null);

export function registerMentionComponent(c: MentionComponent, scope: MentionScope | null = null): () => void {
  const entry = { pill: c, scope };
  slot.set(entry);
  return () => {
    if (slot.get() === entry) slot.set(null);
  };
}

function Placeholder() {
  return <span className="mention mention-placeholder">@…</span>;
}

const EMPTY: Slot = { pill: Placeholder, scope: null };

export function useMentionSlot(): Slot {
  return useStore(slot) ?? EMPTY;
}
