// The window as the title bar shows it, and the shell's close question
// during a call.
import { createStore } from '../../app/observable';
import { windowControl, type WindowState } from '../../bridge/ipc';
import { onCloseRequested, onShellWindow, type ShellWindowChange } from '../../bridge/events';

export interface WindowView {
  maximized: boolean;
  focused: boolean;
  systemCaption: boolean;
  closeAsked: boolean;
}

export const windowStore = createStore<WindowView>({ maximized: false, focused: true, systemCaption: false, closeAsked: false });

export function applyWindowChange(change: ShellWindowChange & { systemCaption?: boolean }): void {
  windowStore.set((w) => {
    const next = { ...w };
    if (typeof change.maximized === 'boolean') next.maximized = change.maximized;
    if (typeof change.focused === 'boolean') next.focused = change.focused;
    if (typeof change.systemCaption === 'boolean') next.systemCaption = change.systemCaption;
    return next.maximized === w.maximized && next.focused === w.focused && next.systemCaption === w.systemCaption ? w : next;
  });
}

// The shell waits for this answer before it gives up on the question and
// closes anyway, so it goes out at once, for every request.
export function closeRequested(): void {
  windowStore.set((w) => (w.closeAsked ? w : { ...w, closeAsked: true }));
  void windowControl('close_ack');
}

export function stayOpen(): void {
  windowStore.set((w) => (w.closeAsked ? { ...w, closeAsked: false } : w));
}

export function quitNow(): void {
  stayOpen();
  void windowControl('close_confirmed');
}

let started = false;

// Once for the page: the shell's window events, then one state query.
export function startWindowState(): void {
  if (started) return;
  started = true;
  onShellWindow(applyWindowChange);
  onCloseRequested(closeRequested);
  void windowControl('state').then((s: WindowState | null) => {
    if (s) applyWindowChange(s);
  });
}
