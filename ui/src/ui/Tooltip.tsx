import { cloneElement, useCallback, useEffect, useId, useRef, useState, type ReactElement, type SyntheticEvent } from 'react';
import { createPortal } from 'react-dom';
import { layerRoot, useLayer } from './layers';
import { usePlacement } from './Popover';
import type { Placement } from './placement';

type Shown = 'pointer' | 'focus' | null;

interface ChildProps {
  onPointerEnter?: (e: SyntheticEvent) => void;
  onPointerLeave?: (e: SyntheticEvent) => void;
  onFocus?: (e: SyntheticEvent) => void;
  onBlur?: (e: SyntheticEvent) => void;
  onMouseDown?: (e: SyntheticEvent) => void;
  'aria-describedby'?: string;
  ref?: unknown;
}

function TooltipBubble({ id, label, anchor, placement }: { id: string; label: string; anchor: HTMLElement; placement: Placement }) {
  const [el, setEl] = useState<HTMLDivElement | null>(null);
  // no escape handler: Escape goes to whatever lies below
  const layer = useLayer({ kind: 'tooltip', open: true, name: 'tooltip' });
  usePlacement(anchor, placement, 6, el);
  const layerSetEl = layer.setEl;
  const ref = useCallback(
    (n: HTMLDivElement | null) => {
      setEl(n);
      layerSetEl(n);
    },
    [layerSetEl],
  );
  return createPortal(
    <div
      id={id}
      role="tooltip"
      className="tooltip"
      ref={ref}
      style={{ position: 'fixed', zIndex: layer.z, left: 0, top: 0 }}
    >
      {label}
    </div>,
    layerRoot(),
  );
}

export function Tooltip({ label, placement = 'top', delay = 400, children }: { label: string; placement?: Placement; delay?: number; children: ReactElement<ChildProps> }) {
  const id = useId();
  const [shown, setShown] = useState<Shown>(null);
  const anchor = useRef<HTMLElement | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const clear = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };
  const hide = () => {
    clear();
    setShown(null);
  };
  useEffect(() => clear, []);

  // a tooltip shown by the pointer goes when its anchor scrolls away
  useEffect(() => {
    if (shown !== 'pointer') return;
    const onScroll = (ev: Event) => {
      const t = ev.target;
      if (t instanceof Node && anchor.current && t.contains(anchor.current)) hide();
    };
    document.addEventListener('scroll', onScroll, true);
    return () => document.removeEventListener('scroll', onScroll, true);
  }, [shown]);

  const p = children.props;
  const chain = (own: (e: SyntheticEvent) => void, theirs?: (e: SyntheticEvent) => void) => (e: SyntheticEvent) => {
    theirs?.(e);
    own(e);
  };
  const child = cloneElement(children, {
    ref: (node: HTMLElement | null) => {
      anchor.current = node;
      const r = (children as unknown as { props: { ref?: unknown } }).props.ref;
      if (typeof r === 'function') r(node);
      else if (r && typeof r === 'object') (r as { current: unknown }).current = node;
    },
    onPointerEnter: chain(() => {
      if (!label) return;
      clear();
      timer.current = setTimeout(() => setShown('pointer'), delay);
    }, p.onPointerEnter),
    onPointerLeave: chain(hide, p.onPointerLeave),
    onFocus: chain((e) => {
      const t = e.target as HTMLElement;
      if (label && t.matches?.(':focus-visible')) {
        clear();
        setShown('focus');
      }
    }, p.onFocus),
    onBlur: chain(hide, p.onBlur),
    onMouseDown: chain(hide, p.onMouseDown),
    'aria-describedby': shown && label ? [p['aria-describedby'], id].filter(Boolean).join(' ') : p['aria-describedby'],
  });

  return (
    <>
      {child}
      {shown && label && anchor.current ? <TooltipBubble id={id} label={label} anchor={anchor.current} placement={placement} /> : null}
    </>
  );
}
