// Voice shortcuts and the push-to-talk key.
import { isTextField } from '../../ui/menus';
import { translate, hasKey } from '../../i18n/i18n';

let held = false;
let recording = false;

export const pttHeld = (): boolean => held;
export const setRecording = (on: boolean): void => {
  recording = on;
  if (on) held = false;
};
export const isRecording = (): boolean => recording;

export interface KeyActions {
  toggleMute(): void;
  toggleDeafen(): void;
  pttKey(): string | null;
  pttMode(): boolean;
}

export function installKeys(a: KeyActions): () => void {
  const down = (e: KeyboardEvent) => {
    if (recording) return;
    if (e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && (e.code === 'KeyM' || e.code === 'KeyD')) {
      e.preventDefault();
      if (e.repeat) return;
      if (e.code === 'KeyM') a.toggleMute();
      else a.toggleDeafen();
      return;
    }
    if (a.pttMode() && a.pttKey() !== null && e.code === a.pttKey()) {
      if (!isTextField(document.activeElement)) e.preventDefault();
      held = true;
    }
  };
  const up = (e: KeyboardEvent) => {
    if (a.pttKey() !== null && e.code === a.pttKey()) held = false;
  };
  const blur = () => (held = false);
  window.addEventListener('keydown', down, true);
  window.addEventListener('keyup', up, true);
  window.addEventListener('blur', blur);
  return () => {
    window.removeEventListener('keydown', down, true);
    window.removeEventListener('keyup', up, true);
    window.removeEventListener('blur', blur);
  };
}

type LayoutMap = { get(code: string): string | undefined };
let layout: LayoutMap | null = null;

export function loadLayout(): void {
  const kb = (navigator as Navigator & { keyboard?: { getLayoutMap?: () => Promise<LayoutMap> } }).keyboard;
  kb?.getLayoutMap?.().then((m) => (layout = m)).catch(() => {});
}

export function keyName(code: string, map: LayoutMap | null = layout): string {
  let m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1]!;
  m = /^Numpad([0-9])$/.exec(code);
  if (m) return `Num ${m[1]}`;
  const signs: Record<string, string> = { NumpadAdd: '+', NumpadSubtract: '-', NumpadMultiply: '*', NumpadDivide: '/', NumpadDecimal: '.', NumpadEnter: 'Enter' };
  if (signs[code]) return `Num ${signs[code]}`;
  const letter = map?.get(code);
  if (letter && letter.length === 1 && /\p{L}/u.test(letter)) return letter.toUpperCase();
  m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1]!;
  return hasKey(`voice.key.${code}`) ? translate(`voice.key.${code}`) : code;
}

export const PTT_KEY = /^[A-Za-z0-9]{1,32}$/;
