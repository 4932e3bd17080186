import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { computePlacement, windowBoundary, type Placement, type Rect } from './placement';
import { layerRoot, openLayers, useLayer, type LayerKind } from './layers';

export type Anchor = HTMLElement | Rect | null;

const rectOf = (a: Anchor): Rect | null => {
  if (!a) return null;
  if (a instanceof HTMLElement) {
    const r = a.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  }
  return a;
};

// Keeps a floating element placed beside its anchor: on resize, on any
// scroll and when its own size changes.
export function usePlacement(anchor: Anchor, placement: Placement, offset: number, el: HTMLElement | null): void {
  const place = useCallback(() => {
    const a = rectOf(anchor);
    if (!a || !el) return;
    const placed = computePlacement(a, { width: el.offsetWidth, height: el.offsetHeight }, placement, offset, windowBoundary());
    el.style.left = `${placed.x}px`;
    el.style.top = `${placed.y}px`;
    el.dataset.placement = placed.placement;
  }, [anchor, placement, offset, el]);

  useLayoutEffect(() => {
    if (!el) return;
    place();
    window.addEventListener('resize', place);
    window.addEventListener('scroll', place, true);
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(place) : null;
    ro?.observe(el);
    return () => {
      window.removeEventListener('resize', place);
      window.removeEventListener('scroll', place, true);
      ro?.disconnect();
    };
  }, [el, place]);
}

export interface PopoverProps {
  anchor: Anchor;
  onClose: () => void;
  placement?: Placement;
  offset?: number;
  role?: string;
  closeOnOutside?: boolean;
  focusOnOpen?: boolean;
  closeOnEscape?: boolean;
  kind?: LayerKind;
  returnFocus?: boolean;
  className?: string;
  label?: string;
  children: ReactNode;
}

export function Popover({
  anchor,
  onClose,
  placement = 'bottom-start',
  offset = 6,
  role = 'dialog',
  closeOnOutside = true,
  focusOnOpen = true,
  closeOnEscape = true,
  kind = 'popover',
  returnFocus,
  className,
  label,
  children,
}: PopoverProps) {
  const [el, setElState] = useState<HTMLDivElement | null>(null);
  const layer = useLayer({ kind, onEscape: closeOnEscape ? onClose : null, open: true, name: 'popover' });
  const back = returnFocus ?? focusOnOpen;
  const previous = useRef<Element | null>(null);
  usePlacement(anchor, placement, offset, el);

  const layerSetEl = layer.setEl;
  const setEl = useCallback(
    (node: HTMLDivElement | null) => {
      setElState(node);
      layerSetEl(node);
    },
    [layerSetEl],
  );

  useEffect(() => {
    if (!el) return;
    previous.current = document.activeElement;
    if (focusOnOpen) {
      const first = el.querySelector<HTMLElement>('[data-autofocus], button:not(:disabled), input:not(:disabled), [tabindex]:not([tabindex="-1"])');
      (first ?? el).focus();
    }
    return () => {
      const p = previous.current;
      if (back && p instanceof HTMLElement && p.isConnected && !p.closest('[inert]')) p.focus();
    };
  }, [el, focusOnOpen, back]);

  useEffect(() => {
    if (!closeOnOutside || !el) return;
    const down = (ev: MouseEvent) => {
      const t = ev.target as Node | null;
      if (!t || el.contains(t)) return;
      if (anchor instanceof HTMLElement && anchor.contains(t)) return;
      // a press inside a layer above this one belongs to that layer
      const above = openLayers().some((l) => l.el && l.z > layer.z && l.el.contains(t));
      if (!above) onClose();
    };
    document.addEventListener('mousedown', down, true);
    return () => document.removeEventListener('mousedown', down, true);
  }, [closeOnOutside, el, anchor, onClose, layer.z]);

  return createPortal(
    <div ref={setEl} role={role} aria-label={label} className={`popover${className ? ` ${className}` : ''}`} style={{ position: 'fixed', zIndex: layer.z, left: 0, top: 0 }} tabIndex={-1}>
      {children}
    </div>,
    layerRoot(),
  );
}
