import { useEffect, useId, useRef, useState, type ReactNode, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { createPortal } from 'react-dom';
import { X } from 'lucide-react';
import { layerRoot, useLayer, type LayerKind } from './layers';
import { useT } from '../i18n/useT';

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex], [contenteditable="true"]';

const enabled = (el: Element): el is HTMLElement => el instanceof HTMLElement && !(el as HTMLButtonElement).disabled;

function visibleFocusable(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => enabled(el) && el.tabIndex >= 0 && !el.closest('[inert]') && !el.closest('[hidden]') && el.getAttribute('aria-hidden') !== 'true',
  );
}

// Where focus goes when a dialog opens.
export function initialFocus(dialog: HTMLElement): HTMLElement {
  const auto = dialog.querySelector('[data-autofocus]');
  if (auto && enabled(auto)) return auto;
  const body = dialog.querySelector('.dialog-body');
  const field = body ? [...body.querySelectorAll('input, textarea, select')].find(enabled) : undefined;
  if (field) return field;
  const cancel = [...dialog.querySelectorAll('[data-dialog-cancel]')].find(enabled);
  if (cancel) return cancel;
  const footer = dialog.querySelector('.dialog-footer');
  const button = footer ? [...footer.querySelectorAll('button')].find((b) => enabled(b) && !b.classList.contains('button-danger') && !b.hasAttribute('data-dialog-close')) : undefined;
  return button ?? dialog;
}

function restoreFocus(previous: Element | null): void {
  const usable = (el: Element | null): el is HTMLElement => el instanceof HTMLElement && el.isConnected && !el.closest('[inert]');
  if (usable(previous)) return previous.focus();
  const composer = document.querySelector('[data-composer-input]');
  if (usable(composer)) return composer.focus();
  const channel = document.querySelector('[data-channel-list] button');
  if (usable(channel)) channel.focus();
}

export interface DialogProps {
  title: ReactNode;
  children?: ReactNode;
  onClose?: () => void;
  testId?: string;
  tone?: 'normal' | 'danger';
  footer?: ReactNode;
  wide?: boolean;
  kind?: Extract<LayerKind, 'modal' | 'settings'>;
}

export function Dialog({ title, children, onClose, testId, tone = 'normal', footer, wide = false, kind = 'modal' }: DialogProps) {
  const t = useT();
  const titleId = useId();
  const [el, setElState] = useState<HTMLDivElement | null>(null);
  const layer = useLayer({ kind, onEscape: onClose ?? null, open: true, name: testId ?? 'dialog' });
  const previous = useRef<Element | null>(typeof document !== 'undefined' ? document.activeElement : null);

  useEffect(() => {
    if (!el) return;
    initialFocus(el).focus();
    const prev = previous.current;
    return () => {
      // after the layer is gone, so that what was inert is usable again
      queueMicrotask(() => restoreFocus(prev));
    };
  }, [el]);

  const onKeyDown = (ev: ReactKeyboardEvent) => {
    if (ev.key !== 'Tab' || !el) return;
    const items = visibleFocusable(el);
    if (items.length === 0) {
      ev.preventDefault();
      el.focus();
      return;
    }
    const at = items.indexOf(document.activeElement as HTMLElement);
    const next = ev.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at === -1 || at === items.length - 1 ? 0 : at + 1;
    ev.preventDefault();
    items[next]!.focus();
  };

  return createPortal(
    <div
      className="dialog-backdrop"
      style={{ zIndex: layer.z }}
      ref={layer.setEl}
      onMouseDown={(ev) => {
        if (ev.target === ev.currentTarget && onClose) onClose();
      }}
    >
      <div
        ref={setElState}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        className={`dialog${wide ? ' dialog-wide' : ''}${tone === 'danger' ? ' dialog-danger' : ''}`}
        data-testid={testId}
        onKeyDown={onKeyDown}
      >
        <header className="dialog-header">
          <h2 id={titleId} className="dialog-title">
            {title}
          </h2>
          {onClose ? (
            <button type="button" className="icon-button sm" aria-label={t('app.dialog.close')} data-dialog-close onClick={onClose}>
              <X size={16} aria-hidden="true" />
            </button>
          ) : null}
        </header>
        <div className="dialog-body">{children}</div>
        {footer ? <footer className="dialog-footer">{footer}</footer> : null}
      </div>
    </div>,
    layerRoot(),
  );
}
