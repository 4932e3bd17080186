// The settings window's rule over forms with changes not yet saved.
import { askAttention, unsavedStore } from '../accounts/unsaved';

// Runs `leave` only when no form holds unsaved changes; otherwise the window
// stays as it is and the forms are asked to draw the eye.
export function leaveGuarded(leave: () => void): boolean {
  if (unsavedStore.get().entries.size > 0) {
    askAttention();
    return false;
  }
  leave();
  return true;
}

export function resetAll(): void {
  for (const e of [...unsavedStore.get().entries.values()]) e.reset();
}

// Every form saves at once; a failing save neither stops nor hides the others.
export async function saveAll(): Promise<void> {
  const saves = [...unsavedStore.get().entries.values()].map((e) => Promise.resolve().then(() => e.save()));
  await Promise.allSettled(saves);
}
