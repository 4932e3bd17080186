import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render, screen, fireEvent } from '@testing-library/react';
import { useState } from 'react';
import { LAYER_BASE, layerZ, openLayers, useLayer } from './layers';
import { Dialog, initialFocus } from './Dialog';
import { Tooltip } from './Tooltip';

afterEach(cleanup);

describe('z ladder', () => {
  const cases: [string, Parameters<typeof layerZ>[0], { kind: Parameters<typeof layerZ>[0]; z: number }[], number][] = [
    ['nothing open', 'modal', [], 1200],
    ['a modal over the settings window', 'modal', [{ kind: 'settings', z: 1300 }], 1301],
    ['a menu over a modal over settings', 'menu', [{ kind: 'settings', z: 1300 }, { kind: 'modal', z: 1301 }], 1302],
    ['toasts do not lift a modal', 'modal', [{ kind: 'toast', z: 1400 }, { kind: 'tooltip', z: 1500 }], 1200],
    ['a tooltip takes two more', 'tooltip', [{ kind: 'modal', z: 1600 }], 1602],
    ['a toast keeps its base when higher', 'toast', [{ kind: 'modal', z: 1200 }], 1400],
    ['a popover below its base', 'popover', [{ kind: 'sidebar', z: 10 }], 1000],
  ];
  for (const [name, kind, open, z] of cases) it(name, () => expect(layerZ(kind, open)).toBe(z));
  it('bases', () => expect(LAYER_BASE).toMatchObject({ base: 0, sidebar: 10, popover: 1000, menu: 1100, modal: 1200, settings: 1300, toast: 1400, tooltip: 1500, titlebar: 2000 }));
});

function Settings({ children }: { children?: React.ReactNode }) {
  const layer = useLayer({ kind: 'settings', open: true, name: 'settings', onEscape: () => {} });
  return (
    <div ref={layer.setEl} data-testid="settings" data-z={layer.z}>
      {children}
    </div>
  );
}

describe('dialogs', () => {
  it('a dialog opened inside the settings window goes above it, and makes what lies below inert', () => {
    const base = document.createElement('div');
    base.dataset.layerScope = 'base';
    base.setAttribute('data-testid', 'base');
    document.body.appendChild(base);
    const pre = document.createElement('div');
    pre.dataset.layerScope = 'base';
    pre.setAttribute('inert', '');
    document.body.appendChild(pre);
    function Both() {
      const [open, setOpen] = useState(false);
      return (
        <Settings>
          <button onClick={() => setOpen((o) => !o)}>toggle</button>
          {open ? <Dialog title="t" testId="dlg" onClose={() => setOpen(false)} /> : null}
        </Settings>
      );
    }
    render(<Both />);
    fireEvent.click(screen.getByText('toggle'));
    const dlgLayer = openLayers().find((l) => l.kind === 'modal')!;
    expect(dlgLayer.z).toBeGreaterThanOrEqual(1301);
    expect(screen.getByTestId('settings')).toHaveAttribute('inert');
    expect(base).toHaveAttribute('inert');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByTestId('dlg')).toBeNull();
    // the settings window is now the top blocking layer: only the base is inert
    expect(screen.getByTestId('settings')).not.toHaveAttribute('inert');
    expect(base).toHaveAttribute('inert');
    cleanup();
    expect(base).not.toHaveAttribute('inert');
    // an attribute this code did not set stays
    expect(pre).toHaveAttribute('inert');
    base.remove();
    pre.remove();
  });

  it('Escape closes the dialog, not the tooltip', async () => {
    vi.useFakeTimers();
    const closed = vi.fn();
    render(
      <>
        <Tooltip label="hint" delay={10}>
          <button>anchor</button>
        </Tooltip>
        <Dialog title="t" testId="dlg" onClose={closed} />
      </>,
    );
    fireEvent.pointerEnter(screen.getByText('anchor'));
    act(() => vi.advanceTimersByTime(20));
    expect(screen.getByRole('tooltip')).toHaveTextContent('hint');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(closed).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('tooltip')).toBeInTheDocument();
    vi.useRealTimers();
  });

  it('Escape during text composition or already handled does nothing', () => {
    const closed = vi.fn();
    render(<Dialog title="t" onClose={closed} />);
    fireEvent.keyDown(window, { key: 'Escape', isComposing: true });
    const ev = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true });
    ev.preventDefault();
    window.dispatchEvent(ev);
    expect(closed).not.toHaveBeenCalled();
  });

  it('a dialog without onClose cannot be closed by Escape or the backdrop', () => {
    render(<Dialog title="t" testId="dlg" />);
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.mouseDown(screen.getByTestId('dlg').parentElement!);
    expect(screen.getByTestId('dlg')).toBeInTheDocument();
    expect(screen.queryByLabelText('Fermer')).toBeNull();
  });

  it('focus goes to the first of the fixed candidates', () => {
    const make = (html: string) => {
      const el = document.createElement('div');
      el.innerHTML = html;
      return el;
    };
    const cases: [string, string][] = [
      ['<div class="dialog-body"><input id="a"></div><button data-autofocus id="want">x</button>', 'want'],
      ['<div class="dialog-body"><input disabled><textarea id="want"></textarea></div>', 'want'],
      ['<div class="dialog-body"><p>x</p></div><button data-dialog-cancel id="want">c</button>', 'want'],
      ['<footer class="dialog-footer"><button class="button-danger">d</button><button data-dialog-close>x</button><button id="want">ok</button></footer>', 'want'],
      ['<footer class="dialog-footer"><button class="button-danger">d</button></footer>', ''],
    ];
    for (const [html, id] of cases) {
      const el = make(html);
      expect(initialFocus(el).id, html).toBe(id);
    }
  });

  it('Tab cycles inside the dialog and focus returns on close', () => {
    function Host() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button onClick={() => setOpen(true)}>open</button>
          {open ? (
            <Dialog title="t" onClose={() => setOpen(false)} footer={<button>ok</button>}>
              <input aria-label="first" />
            </Dialog>
          ) : null}
        </>
      );
    }
    render(<Host />);
    const opener = screen.getByText('open');
    opener.focus();
    fireEvent.click(opener);
    const first = screen.getByLabelText('first');
    expect(document.activeElement).toBe(first);
    fireEvent.keyDown(first, { key: 'Tab' });
    expect(document.activeElement).toBe(screen.getByText('ok'));
    fireEvent.keyDown(document.activeElement!, { key: 'Tab' });
    // the close button sits in the header, before the body
    expect(document.activeElement).toHaveAttribute('data-dialog-close');
    fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(screen.getByText('ok'));
    fireEvent.keyDown(window, { key: 'Escape' });
    return Promise.resolve().then(() => expect(document.activeElement).toBe(opener));
  });
});
