// The one-time question about the system's error reports: when it may be
// asked, and what each answer does.
import { createStore } from '../../app/observable';
import { coreCall } from '../../bridge/core';
import { recordErrorKey } from '../../bridge/core';

export type WerState = 'hidden' | 'checking' | 'asking' | 'saving' | 'error' | 'done' | 'later';

export const werStore = createStore<{ state: WerState; excluded: boolean; shown: boolean }>({ state: 'hidden', excluded: false, shown: false });

const set = (state: WerState, extra: Partial<{ excluded: boolean; shown: boolean }> = {}) => werStore.set((w) => ({ ...w, state, ...extra }));

let asked = false;

// At most once per start, once the user is logged in and the core has no answer.
export async function askStatus(): Promise<void> {
  if (asked) return;
  asked = true;
  set('checking');
  try {
    const st = (await coreCall<{ answered?: unknown; excluded?: unknown }>({ op: 'system.wer_status' })) ?? {};
    if (st.answered === true) set('done', { excluded: st.excluded === true });
    else set('asking');
  } catch {
    set('hidden');
  }
}

export async function answer(exclude: boolean): Promise<void> {
  set('saving');
  try {
    const st = (await coreCall<{ excluded?: unknown }>({ op: 'system.wer_set', exclude })) ?? {};
    set('done', { excluded: st.excluded === true, shown: false });
  } catch {
    recordErrorKey('firstStart.wer.error');
    set('error');
  }
}

export function later(): void {
  set('later', { shown: false });
}

export const markShown = () => werStore.set((w) => (w.shown ? w : { ...w, shown: true }));
