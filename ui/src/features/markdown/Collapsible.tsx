// A message body that is shown clipped when it is long, with "Show more".
import { useLayoutEffect, useRef, useState, type FocusEvent, type ReactNode } from 'react';
import { useT } from '../../i18n/useT';
import { collapseEstimate, isExpanded, setExpanded, shouldClip } from './collapse';

// Rounding can leave a pixel or two of overflow on a body that fits.
const OVERFLOW_SLACK_PX = 2;

export function CollapsibleBody({ id, source, children }: { id: string; source: string; children: ReactNode }) {
  const t = useT();
  const clipCandidate = shouldClip(collapseEstimate(source));
  const [open, setOpen] = useState(() => isExpanded(id));
  const [overflows, setOverflows] = useState(false);
  const body = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    const el = body.current;
    if (!el || !clipCandidate || open) return;
    const measure = () => setOverflows(el.scrollHeight - el.clientHeight > OVERFLOW_SLACK_PX);
    measure();
    if (typeof ResizeObserver !== 'function') return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [clipCandidate, open, source]);

  const toggle = (next: boolean) => {
    setExpanded(id, next);
    setOpen(next);
  };
  // keyboard focus on something hidden below the clip opens the body
  const onFocus = (e: FocusEvent) => {
    const el = body.current;
    if (!el || open || !clipCandidate) return;
    // focus scrolls the clipped box to its target, so the place is taken within the content
    const below = (e.target as HTMLElement).getBoundingClientRect().bottom - el.getBoundingClientRect().top + el.scrollTop;
    if (below > el.clientHeight + OVERFLOW_SLACK_PX) toggle(true);
  };

  const clipped = clipCandidate && !open;
  return (
    <div className="message-body" data-testid="message-body">
      <div ref={body} className={['message-body-inner', clipped ? 'clipped' : ''].filter(Boolean).join(' ')} onFocus={onFocus}>
        {children}
      </div>
      {clipCandidate && (open || overflows) ? (
        <button type="button" className="button button-quiet button-sm message-body-toggle" aria-expanded={open} onClick={() => toggle(!open)}>
          {open ? t('markdown.less') : t('markdown.more')}
        </button>
      ) : null}
    </div>
  );
}
