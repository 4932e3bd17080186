// The mention pill is the mentions feature's; until it registers, a mention
// shows as a plain placeholder.
import type { ComponentType } from 'react';
import { createStore, useStore } from '../../app/observable';

export type MentionComponent = ComponentType<{ userId: string }>;

const slot = createStore<MentionComponent | null>(null);

export function registerMentionComponent(c: MentionComponent): () => void {
  slot.set(() => c);
  return () => {
    if (slot.get() === c) slot.set(null);
  };
}

function Placeholder() {
  return <span className="mention mention-placeholder">@…</span>;
}

export function useMentionComponent(): MentionComponent {
  return useStore(slot) ?? Placeholder;
}
