// Forms with changes not yet saved, by entry id; the settings window asks
// before closing over them.
import { createStore } from '../../app/observable';

export interface UnsavedEntry {
  reset: () => void;
  // settles when the save is done, whether it worked or not
  save: () => void | Promise<unknown>;
}

export interface Unsaved {
  entries: ReadonlyMap<string, UnsavedEntry>;
  attention: number;
}

export const unsavedStore = createStore<Unsaved>({ entries: new Map(), attention: 0 });

export function setUnsaved(id: string, entry: UnsavedEntry | null): void {
  unsavedStore.set((u) => {
    const has = u.entries.has(id);
    if (!entry && !has) return u;
    const entries = new Map(u.entries);
    if (entry) entries.set(id, entry);
    else entries.delete(id);
    return { ...u, entries };
  });
}

// Asks the unsaved forms to draw the user's eye.
export function askAttention(): void {
  unsavedStore.set((u) => ({ ...u, attention: u.attention + 1 }));
}
