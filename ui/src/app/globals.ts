// Window-wide keyboard, wheel, mouse and drag rules, the zoom sent to the
// shell, the document title, the root attributes and the members panel.
import { setZoom, windowControl } from '../bridge/ipc';
import { prefsStore, updatePrefs, type Prefs } from '../bridge/prefs';
import { storageGet, storageRemove, storageSet, StorageKeys } from '../bridge/storage';
import { appStore } from './store';
import { documentTitle, titleInputs } from './title';
import { WheelZoom, zoomIn, zoomOut, zoomReset } from './zoom';
import { setTextPasteReader } from './clipboard';
import { clipboardReadText } from '../bridge/ipc';

const NAV_KEYS = new Set(['F3', 'F5', 'F7', 'F12', 'BrowserBack', 'BrowserForward', 'BrowserRefresh', 'BrowserSearch', 'BrowserHome', 'BrowserFavorites', 'BrowserStop']);
const CTRL_KEYS = new Set(['r', 'p', 'f', 'g', 'u', 's', 'o', 'j', 'h', 'n', 't', 'w']);
const CTRL_SHIFT_KEYS = new Set(['i', 'j', 'c', 'r', 'delete', 'b', 'o']);
const TEXT_INPUTS = new Set(['text', 'search', 'email', 'url', 'tel', 'password', 'number']);

export function isEditable(t: EventTarget | null): boolean {
  if (!(t instanceof HTMLElement)) return false;
  if (t instanceof HTMLTextAreaElement) return true;
  if (t instanceof HTMLInputElement) return TEXT_INPUTS.has(t.type);
  return t.isContentEditable;
}

// Browser shortcuts that would reload, print, search or open tools.
export function isBrowserShortcut(ev: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'shiftKey' | 'altKey' | 'metaKey' | 'target'>): boolean {
  if (NAV_KEYS.has(ev.key)) return true;
  if (ev.altKey && !ev.ctrlKey && (ev.key === 'ArrowLeft' || ev.key === 'ArrowRight' || ev.key === 'Home')) return true;
  if (!ev.ctrlKey) return false;
  const k = ev.key.toLowerCase();
  if (ev.shiftKey && CTRL_SHIFT_KEYS.has(k)) return true;
  if (CTRL_KEYS.has(k)) return true;
  if (k === 'a' && !isEditable(ev.target)) return true;
  return false;
}

type ZoomKey = 'in' | 'out' | 'reset' | null;

export function zoomKey(ev: Pick<KeyboardEvent, 'key' | 'code' | 'ctrlKey' | 'metaKey' | 'altKey'>): ZoomKey {
  if (!(ev.ctrlKey || ev.metaKey) || ev.altKey) return null;
  if (ev.key === '+' || ev.key === '=' || ev.code === 'NumpadAdd') return 'in';
  if (ev.key === '-' || ev.code === 'NumpadSubtract') return 'out';
  if (ev.key === '0' || ev.code === 'Numpad0' || ev.code === 'Digit0') return 'reset';
  return null;
}

function onKeyDown(ev: KeyboardEvent): void {
  if (ev.defaultPrevented) return;
  const z = zoomKey(ev);
  if (z) {
    ev.preventDefault();
    if (z === 'in') zoomIn();
    else if (z === 'out') zoomOut();
    else zoomReset();
    return;
  }
  if (ev.altKey && !ev.ctrlKey && !ev.metaKey && (ev.key === ' ' || ev.code === 'Space')) {
    ev.preventDefault();
    void windowControl('system_menu_key');
    return;
  }
  if (isBrowserShortcut(ev)) ev.preventDefault();
}

const hasFiles = (ev: DragEvent) => Array.from(ev.dataTransfer?.types ?? []).includes('Files');

function onDragOver(ev: DragEvent): void {
  if (ev.defaultPrevented) return;
  if (isEditable(ev.target) && !hasFiles(ev)) return;
  // refused: no drop effect, and no drop reaches the web view's default
  ev.preventDefault();
  if (ev.dataTransfer) ev.dataTransfer.dropEffect = 'none';
}

function onDrop(ev: DragEvent): void {
  if (hasFiles(ev) || !isEditable(ev.target)) ev.preventDefault();
}

function onMouseButton(ev: MouseEvent): void {
  if (ev.button === 3 || ev.button === 4) ev.preventDefault();
}

export function applyRootAttributes(p: Prefs, root: HTMLElement = document.documentElement): void {
  root.dataset.theme = p.theme;
  root.dataset.msgWidth = p.messageWidth;
  root.dataset.readFont = p.readFont;
  root.dataset.readSpacing = p.readSpacing;
}

export function subscribeRootAttributes(): () => void {
  let last = prefsStore.get();
  applyRootAttributes(last);
  return prefsStore.subscribe(() => {
    const p = prefsStore.get();
    if (p.theme !== last.theme || p.messageWidth !== last.messageWidth || p.readFont !== last.readFont || p.readSpacing !== last.readSpacing) applyRootAttributes(p);
    last = p;
  });
}

function keepTitle(): () => void {
  const write = () => {
    const s = appStore.get();
    const title = documentTitle(titleInputs.get(), s.selection.guild !== null);
    if (document.title !== title) document.title = title;
  };
  write();
  const a = appStore.subscribe(write);
  const b = titleInputs.subscribe(write);
  return () => {
    a();
    b();
  };
}

export const NARROW_QUERY = '(max-width: 1099px)';

export function membersAutoCollapse(narrow: boolean): void {
  const kept = storageGet(StorageKeys.membersAuto);
  if (narrow && kept === null) {
    storageSet(StorageKeys.membersAuto, String(prefsStore.get().membersCollapsed));
    updatePrefs({ membersCollapsed: true });
  } else if (!narrow && kept !== null) {
    storageRemove(StorageKeys.membersAuto);
    updatePrefs({ membersCollapsed: kept === 'true' });
  }
}

function watchNarrow(): () => void {
  if (typeof window.matchMedia !== 'function') return () => {};
  const mq = window.matchMedia(NARROW_QUERY);
  const check = () => membersAutoCollapse(mq.matches);
  check();
  mq.addEventListener('change', check);
  return () => mq.removeEventListener('change', check);
}

function sendZoom(): () => void {
  let last = prefsStore.get().zoomPct;
  void setZoom(last);
  return prefsStore.subscribe(() => {
    const z = prefsStore.get().zoomPct;
    if (z !== last) {
      last = z;
      void setZoom(z);
    }
  });
}

let removeAll: (() => void) | null = null;

export function installGlobalHandlers(now: () => number = () => performance.now()): () => void {
  if (removeAll) return removeAll;
  document.documentElement.style.setProperty('--titlebar-height', '32px');
  setTextPasteReader(clipboardReadText);
  const wheelZoom = new WheelZoom(now, (d) => (d === 1 ? zoomIn() : zoomOut()));
  const onWheel = (ev: WheelEvent) => {
    if (!ev.ctrlKey) return;
    ev.preventDefault();
    wheelZoom.wheel(ev.deltaY, ev.deltaMode);
  };
  const mouse = ['mousedown', 'mouseup', 'auxclick'] as const;
  window.addEventListener('keydown', onKeyDown);
  window.addEventListener('wheel', onWheel, { passive: false });
  for (const m of mouse) window.addEventListener(m, onMouseButton);
  window.addEventListener('dragover', onDragOver);
  window.addEventListener('drop', onDrop);
  const undo = [sendZoom(), keepTitle(), watchNarrow()];
  removeAll = () => {
    window.removeEventListener('keydown', onKeyDown);
    window.removeEventListener('wheel', onWheel);
    for (const m of mouse) window.removeEventListener(m, onMouseButton);
    window.removeEventListener('dragover', onDragOver);
    window.removeEventListener('drop', onDrop);
    undo.forEach((u) => u());
    removeAll = null;
  };
  return removeAll;
}
