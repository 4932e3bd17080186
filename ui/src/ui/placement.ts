// Where a floating element goes beside its anchor: the requested side when it
// fits, else the opposite side when that fits, then kept inside the boundary.

export type Side = 'top' | 'bottom' | 'left' | 'right';
export type Align = 'start' | 'center' | 'end';
export type Placement = Side | `${Side}-${Align}`;

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Size {
  width: number;
  height: number;
}

export const BOUNDARY_PADDING = 8;

const OPPOSITE: Record<Side, Side> = { top: 'bottom', bottom: 'top', left: 'right', right: 'left' };

export function parsePlacement(p: Placement): [Side, Align] {
  const [side, align] = p.split('-') as [Side, Align | undefined];
  return [side, align ?? 'center'];
}

function position(side: Side, align: Align, a: Rect, s: Size, offset: number): { x: number; y: number } {
  const along = (start: number, length: number, size: number) => (align === 'start' ? start : align === 'end' ? start + length - size : start + (length - size) / 2);
  switch (side) {
    case 'bottom':
      return { x: along(a.left, a.width, s.width), y: a.top + a.height + offset };
    case 'top':
      return { x: along(a.left, a.width, s.width), y: a.top - offset - s.height };
    case 'right':
      return { x: a.left + a.width + offset, y: along(a.top, a.height, s.height) };
    case 'left':
      return { x: a.left - offset - s.width, y: along(a.top, a.height, s.height) };
  }
}

function fits(side: Side, p: { x: number; y: number }, s: Size, b: Rect, pad: number): boolean {
  switch (side) {
    case 'bottom':
      return p.y + s.height <= b.top + b.height - pad;
    case 'top':
      return p.y >= b.top + pad;
    case 'right':
      return p.x + s.width <= b.left + b.width - pad;
    case 'left':
      return p.x >= b.left + pad;
  }
}

function clamp(v: number, size: number, start: number, length: number, pad: number): number {
  if (size > length - 2 * pad) return start + pad;
  return Math.min(Math.max(v, start + pad), start + length - pad - size);
}

export interface Placed {
  x: number;
  y: number;
  placement: Placement;
}

export function computePlacement(anchor: Rect, size: Size, placement: Placement, offset: number, boundary: Rect, pad = BOUNDARY_PADDING): Placed {
  const [side, align] = parsePlacement(placement);
  let chosen = side;
  let p = position(side, align, anchor, size, offset);
  if (!fits(side, p, size, boundary, pad)) {
    const other = OPPOSITE[side];
    const q = position(other, align, anchor, size, offset);
    if (fits(other, q, size, boundary, pad)) {
      chosen = other;
      p = q;
    }
  }
  const x = Math.round(clamp(p.x, size.width, boundary.left, boundary.width, pad));
  const y = Math.round(clamp(p.y, size.height, boundary.top, boundary.height, pad));
  const name = (placement.includes('-') ? `${chosen}-${align}` : chosen) as Placement;
  return { x, y, placement: name };
}

export function titlebarHeight(): number {
  const v = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--titlebar-height'));
  return Number.isFinite(v) ? v : 0;
}

// The window below the title bar.
export function windowBoundary(): Rect {
  const top = titlebarHeight();
  return { left: 0, top, width: window.innerWidth, height: Math.max(0, window.innerHeight - top) };
}
