import { useEffect } from 'react';
import { createPortal } from 'react-dom';
import { createStore, useStore } from '../app/observable';
import { useT } from '../i18n/useT';
import { layerRoot, useLayer } from './layers';
import { X } from 'lucide-react';

export type Tone = 'info' | 'ok' | 'warn' | 'danger';

export interface Toast {
  id: number;
  key: string;
  params: Record<string, unknown> | undefined;
  tone: Tone;
  timeoutMs: number;
}

export const MAX_TOASTS = 4;
const DEFAULT_TIMEOUT_MS = 5000;

export const toastStore = createStore<readonly Toast[]>([]);
let nextToast = 1;
const timers = new Map<number, ReturnType<typeof setTimeout>>();

export function dismissToast(id: number): void {
  const t = timers.get(id);
  if (t) clearTimeout(t);
  timers.delete(id);
  toastStore.set((list) => (list.some((x) => x.id === id) ? list.filter((x) => x.id !== id) : list));
}

export function showToast(key: string, opts: { params?: Record<string, unknown>; tone?: Tone; timeoutMs?: number } = {}): number {
  const toast: Toast = { id: nextToast++, key, params: opts.params, tone: opts.tone ?? 'info', timeoutMs: opts.timeoutMs ?? DEFAULT_TIMEOUT_MS };
  const list = [...toastStore.get(), toast];
  // the oldest goes when a fifth arrives
  while (list.length > MAX_TOASTS) {
    const old = list.shift()!;
    const t = timers.get(old.id);
    if (t) clearTimeout(t);
    timers.delete(old.id);
  }
  toastStore.set(list);
  if (toast.timeoutMs > 0) timers.set(toast.id, setTimeout(() => dismissToast(toast.id), toast.timeoutMs));
  return toast.id;
}

export function Toaster() {
  const toasts = useStore(toastStore);
  const t = useT();
  const layer = useLayer({ kind: 'toast', open: toasts.length > 0, name: 'toaster' });
  useEffect(() => () => layer.setEl(null), []); // eslint-disable-line react-hooks/exhaustive-deps
  return createPortal(
    <section className="toaster" aria-label={t('app.toast.region')} ref={layer.setEl} style={{ zIndex: layer.z }} data-testid="toaster">
      <ol role="status" aria-live="polite">
        {toasts.map((x) => (
          <li key={x.id} className={`toast toast-${x.tone}`} data-testid="toast" data-key={x.key}>
            <span className="toast-text">{t(x.key, x.params)}</span>
            <button type="button" className="icon-button sm" aria-label={t('app.toast.dismiss')} onClick={() => dismissToast(x.id)}>
              <X size={14} aria-hidden="true" />
            </button>
          </li>
        ))}
      </ol>
    </section>,
    layerRoot(),
  );
}
