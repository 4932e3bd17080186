// The one context menu of the page: opened by a right click, the ContextMenu
// key or Shift+F10, drawn from the registry's sections.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { createPortal } from 'react-dom';
import { Check, ChevronRight } from 'lucide-react';
import { useStore } from '../app/observable';
import { textPasteReader } from '../app/clipboard';
import { useT } from '../i18n/useT';
import { layerRoot, useLayer } from './layers';
import { closeMenu, flatten, menuStore, resolveTarget, sectionsFor, type ActionItem, type MenuItem } from './menus';

type Translate = (key: string, vars?: Record<string, unknown>) => string;

function selectionOf(field: HTMLElement): string {
  if (field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement) {
    const { selectionStart: a, selectionEnd: b } = field;
    return a !== null && b !== null ? field.value.slice(a, b) : '';
  }
  return window.getSelection()?.toString() ?? '';
}

// Cut, Copy, Paste and Select all of a text field.
export function textMenu(field: HTMLElement, t: Translate): MenuItem[] {
  const readOnly = field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement ? field.readOnly || field.disabled : !field.isContentEditable;
  const password = field instanceof HTMLInputElement && field.type === 'password';
  const selected = selectionOf(field) !== '';
  const refocus = () => field.focus();
  return [
    { id: 'cut', label: t('app.menu.cut'), shortcut: 'Ctrl+X', disabled: readOnly || !selected || password, run: () => (refocus(), document.execCommand('cut')) },
    { id: 'copy', label: t('app.menu.copy'), shortcut: 'Ctrl+C', disabled: !selected || password, run: () => (refocus(), document.execCommand('copy')) },
    {
      id: 'paste',
      label: t('app.menu.paste'),
      shortcut: 'Ctrl+V',
      disabled: readOnly,
      run: async () => {
        const shell = textPasteReader();
        let text: string | null = null;
        try {
          text = shell ? await shell() : await navigator.clipboard.readText();
        } catch {
          text = null;
        }
        if (!text) return;
        refocus();
        // typed text, so that the field's undo and input events follow
        document.execCommand('insertText', false, text);
      },
    },
    { type: 'separator', id: 'sep' },
    {
      id: 'select-all',
      label: t('app.menu.select_all'),
      shortcut: 'Ctrl+A',
      run: () => {
        refocus();
        if (field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement) field.select();
        else document.execCommand('selectAll');
      },
    },
  ];
}

const labelKey = (kind: string) => `app.menu.label.${kind.replace(/-/g, '_')}`;

export function openMenuAt(start: Element | null, at: { x: number; y: number }, byKeyboard: boolean, t: Translate): boolean {
  const r = resolveTarget(start);
  if (!r) return false;
  const returnFocus = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  if (r.kind === 'text') {
    menuStore.set({ kind: 'text', items: textMenu(r.field, t), at, byKeyboard, returnFocus });
    return true;
  }
  const sections = sectionsFor(r.target);
  if (r.outer) sections.push(...sectionsFor(r.outer).map((s) => ({ ...s, group: s.group + 1000 })));
  menuStore.set({ kind: r.target.kind, items: flatten(sections), at, byKeyboard, returnFocus });
  return true;
}

const usable = (i: MenuItem) => i.type !== 'separator' && !i.disabled;

function MenuList({ items, label, onDone, focusFirst, sub = false }: { items: MenuItem[]; label: string; onDone: (item: ActionItem | null) => void; focusFirst: boolean; sub?: boolean }) {
  const t = useT();
  const ref = useRef<HTMLDivElement>(null);
  const [openSub, setOpenSub] = useState<string | null>(null);
  // a submenu's opener sits in its anchor, beside the submenu itself
  const buttons = () => [...(ref.current?.querySelectorAll<HTMLElement>(':scope > [data-menu-item]:not([aria-disabled="true"]), :scope > .menu-sub-anchor > [data-menu-item]:not([aria-disabled="true"])') ?? [])];

  useEffect(() => {
    if (focusFirst) buttons()[0]?.focus();
    else ref.current?.focus();
  }, [focusFirst]);

  const onKeyDown = (e: ReactKeyboardEvent) => {
    const list = buttons();
    const at = list.indexOf(document.activeElement as HTMLElement);
    const go = (i: number) => list[(i + list.length) % list.length]?.focus();
    switch (e.key) {
      case 'ArrowDown':
        go(at + 1);
        break;
      case 'ArrowUp':
        go(at < 0 ? list.length - 1 : at - 1);
        break;
      case 'Home':
        go(0);
        break;
      case 'End':
        go(list.length - 1);
        break;
      case 'Tab':
        onDone(null);
        break;
      case 'ArrowRight': {
        const id = (document.activeElement as HTMLElement | null)?.dataset.submenu;
        if (!id) return;
        setOpenSub(id);
        break;
      }
      case 'ArrowLeft':
        if (!sub) return;
        break;
      default:
        return;
    }
    e.preventDefault();
    e.stopPropagation();
  };

  return (
    <div ref={ref} role="menu" aria-label={label} className={sub ? 'menu submenu' : 'menu'} tabIndex={-1} onKeyDown={onKeyDown} data-testid={sub ? 'submenu' : 'context-menu'}>
      {items.length === 0 ? (
        <div role="menuitem" aria-disabled="true" className="menu-item menu-empty">
          {t('app.menu.empty')}
        </div>
      ) : null}
      {items.map((item) => {
        if (item.type === 'separator') return <div key={item.id} role="separator" className="menu-separator" />;
        if (item.type === 'slider')
          return (
            <label key={item.id} className="menu-item menu-slider" data-menu-item>
              <span>{item.label}</span>
              <input type="range" min={item.min} max={item.max} step={item.step} defaultValue={item.value} disabled={item.disabled} onChange={(e) => item.change(Number(e.target.value))} aria-valuetext={item.format(item.value)} />
            </label>
          );
        if (item.type === 'submenu')
          return (
            <div key={item.id} className="menu-sub-anchor">
              <button type="button" role="menuitem" aria-haspopup="menu" aria-expanded={openSub === item.id} className="menu-item" data-menu-item data-submenu={item.id} aria-disabled={item.disabled || undefined} onClick={() => !item.disabled && setOpenSub(item.id)}>
                <span className="menu-label">{item.label}</span>
                <ChevronRight size={14} aria-hidden="true" />
              </button>
              {openSub === item.id ? (
                <MenuList
                  items={item.items}
                  label={item.label}
                  focusFirst
                  sub
                  onDone={(chosen) => {
                    if (chosen) onDone(chosen);
                    else {
                      setOpenSub(null);
                      ref.current?.querySelector<HTMLElement>(`[data-submenu="${item.id}"]`)?.focus();
                    }
                  }}
                />
              ) : null}
            </div>
          );
        const check = item.type === 'check';
        const radio = !check && item.checked !== undefined;
        return (
          <button
            key={item.id}
            type="button"
            role={check ? 'menuitemcheckbox' : radio ? 'menuitemradio' : 'menuitem'}
            aria-checked={check || radio ? Boolean(item.checked) : undefined}
            aria-disabled={item.disabled || undefined}
            className={['menu-item', !check && item.danger ? 'danger' : ''].filter(Boolean).join(' ')}
            data-menu-item
            data-item-id={item.id}
            onKeyDown={(e) => {
              if (sub && e.key === 'ArrowLeft') {
                e.preventDefault();
                e.stopPropagation();
                onDone(null);
              }
            }}
            onClick={() => {
              if (item.disabled) return;
              if (check) {
                item.toggle(!item.checked);
                onDone(null);
                closeMenu();
              } else onDone(item);
            }}
          >
            <span className="menu-check" aria-hidden="true">
              {item.checked ? <Check size={14} /> : null}
            </span>
            {!check && item.swatch ? <span className={`menu-swatch swatch-${item.swatch}`} aria-hidden="true" /> : null}
            <span className="menu-label">{item.label}</span>
            {!check && item.shortcut ? <span className="menu-shortcut">{item.shortcut}</span> : null}
          </button>
        );
      })}
    </div>
  );
}

export function ContextMenuHost() {
  const t = useT();
  const menu = useStore(menuStore);
  const box = useRef<HTMLDivElement>(null);
  const layer = useLayer({ kind: 'menu', open: menu !== null, name: 'context-menu', onEscape: () => finish(null) });

  const { setEl } = layer;
  // stable, so that the layer is not detached and attached on every render
  const setBox = useCallback(
    (el: HTMLDivElement | null) => {
      box.current = el;
      setEl(el);
    },
    [setEl],
  );

  const finish = (chosen: ActionItem | null) => {
    const back = menuStore.get()?.returnFocus;
    closeMenu();
    if (back?.isConnected) back.focus();
    // the menu is gone before the action runs
    if (chosen) setTimeout(() => chosen.run(), 0);
  };

  useEffect(() => {
    const onContext = (e: MouseEvent) => {
      e.preventDefault();
      if (box.current?.contains(e.target as Node)) return;
      openMenuAt(e.target as Element, { x: e.clientX, y: e.clientY }, false, t);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || !(e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey))) return;
      e.preventDefault();
      const el = document.activeElement ?? document.body;
      const r = el.getBoundingClientRect();
      openMenuAt(el, { x: r.left + Math.min(r.width / 2, 24), y: r.top + Math.min(r.height, 24) }, true, t);
    };
    window.addEventListener('contextmenu', onContext);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('contextmenu', onContext);
      window.removeEventListener('keydown', onKey);
    };
  }, [t]);

  useEffect(() => {
    if (!menu) return;
    const outside = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) closeMenu();
    };
    const close = () => closeMenu();
    window.addEventListener('mousedown', outside, true);
    window.addEventListener('blur', close);
    window.addEventListener('resize', close);
    return () => {
      window.removeEventListener('mousedown', outside, true);
      window.removeEventListener('blur', close);
      window.removeEventListener('resize', close);
    };
  }, [menu]);

  // kept inside the window
  useLayoutEffect(() => {
    const el = box.current;
    if (!el || !menu) return;
    const x = Math.max(4, Math.min(menu.at.x, window.innerWidth - el.offsetWidth - 4));
    const y = Math.max(4, Math.min(menu.at.y, window.innerHeight - el.offsetHeight - 4));
    el.style.left = `${x}px`;
    el.style.top = `${y}px`;
  }, [menu]);

  if (!menu) return null;
  return createPortal(
    <div
      className="context-menu"
      ref={setBox}
      style={{ position: 'fixed', zIndex: layer.z }}
    >
      <MenuList items={menu.items} label={t(labelKey(menu.kind))} focusFirst={menu.byKeyboard || menu.items.some(usable)} onDone={finish} />
    </div>,
    layerRoot(),
  );
}

