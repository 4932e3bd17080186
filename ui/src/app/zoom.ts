import { ZOOM_MAX, ZOOM_MIN, ZOOM_STEP, clampZoom } from '../bridge/ipc';
import { prefsStore, updatePrefs } from '../bridge/prefs';
import { dismissToast, showToast } from '../ui/toasts';

export const ZOOM_RESET = 100;
const ZOOM_TOAST_MS = 1500;

export function stepZoom(current: number, direction: 1 | -1): number {
  const base = Math.round(current / ZOOM_STEP) * ZOOM_STEP;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, base + direction * ZOOM_STEP));
}

let zoomToast: number | null = null;

export function applyZoom(pct: number): void {
  const next = clampZoom(pct);
  updatePrefs({ zoomPct: next });
  if (zoomToast !== null) dismissToast(zoomToast);
  zoomToast = showToast('app.zoom.changed', { params: { pct: next }, timeoutMs: ZOOM_TOAST_MS });
}

export const zoomIn = () => applyZoom(stepZoom(prefsStore.get().zoomPct, 1));
export const zoomOut = () => applyZoom(stepZoom(prefsStore.get().zoomPct, -1));
export const zoomReset = () => applyZoom(ZOOM_RESET);

// Ctrl+wheel: small deltas add up until a step; a pause forgets them.
export const WHEEL_FORGET_MS = 400;
export const WHEEL_MIN_GAP_MS = 120;
export const WHEEL_STEP_PX = 50;
export const WHEEL_LINE_PX = 33;

export class WheelZoom {
  private acc = 0;
  private lastStep = -Infinity;
  private lastWheel = -Infinity;

  constructor(
    private readonly now: () => number,
    private readonly step: (direction: 1 | -1) => void,
  ) {}

  wheel(deltaY: number, deltaMode: number): void {
    const t = this.now();
    // a pause since the last step and the last wheel movement forgets what was gathered
    if (t - Math.max(this.lastStep, this.lastWheel) > WHEEL_FORGET_MS) this.acc = 0;
    this.lastWheel = t;
    this.acc += deltaMode === 1 ? deltaY * WHEEL_LINE_PX : deltaY;
    if (Math.abs(this.acc) >= WHEEL_STEP_PX && t - this.lastStep >= WHEEL_MIN_GAP_MS) {
      this.step(this.acc < 0 ? 1 : -1);
      this.acc = 0;
      this.lastStep = t;
    }
  }
}
