import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { installGlobalHandlers, isBrowserShortcut, membersAutoCollapse, zoomKey } from './globals';
import { prefsStore, updatePrefs } from '../bridge/prefs';
import { installFakeShell, type FakeShell } from '../test/fakeShell';

const key = (k: string, mods: Partial<KeyboardEvent> = {}, target: EventTarget | null = document.body) => ({ key: k, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, target, ...mods });

describe('browser shortcuts', () => {
  const input = document.createElement('input');
  const checkbox = Object.assign(document.createElement('input'), { type: 'checkbox' });
  const area = document.createElement('textarea');
  const cases: [string, ReturnType<typeof key>, boolean][] = [
    ['F5', key('F5'), true],
    ['F12', key('F12'), true],
    ['BrowserBack', key('BrowserBack'), true],
    ['Alt+Left', key('ArrowLeft', { altKey: true }), true],
    ['Left', key('ArrowLeft'), false],
    ['Ctrl+R', key('r', { ctrlKey: true }), true],
    ['Ctrl+W upper case', key('W', { ctrlKey: true }), true],
    ['Ctrl+Shift+I', key('I', { ctrlKey: true, shiftKey: true }), true],
    ['Ctrl+Shift+Delete', key('Delete', { ctrlKey: true, shiftKey: true }), true],
    ['Ctrl+I', key('i', { ctrlKey: true }), false],
    ['Ctrl+C copy', key('c', { ctrlKey: true }), false],
    ['Ctrl+V paste', key('v', { ctrlKey: true }), false],
    ['Ctrl+A outside a field', key('a', { ctrlKey: true }), true],
    ['Ctrl+A in an input', key('a', { ctrlKey: true }, input), false],
    ['Ctrl+A in a text area', key('a', { ctrlKey: true }, area), false],
    ['Ctrl+A on a checkbox', key('a', { ctrlKey: true }, checkbox), true],
    ['R alone', key('r'), false],
  ];
  for (const [name, ev, cancelled] of cases) it(name, () => expect(isBrowserShortcut(ev)).toBe(cancelled));

  const zooms: [string, Parameters<typeof zoomKey>[0], string | null][] = [
    ['Ctrl+plus', { key: '+', code: 'Equal', ctrlKey: true, metaKey: false, altKey: false }, 'in'],
    ['Ctrl+equals', { key: '=', code: 'Equal', ctrlKey: true, metaKey: false, altKey: false }, 'in'],
    ['Ctrl+numpad plus', { key: '+', code: 'NumpadAdd', ctrlKey: true, metaKey: false, altKey: false }, 'in'],
    ['Meta+minus', { key: '-', code: 'Minus', ctrlKey: false, metaKey: true, altKey: false }, 'out'],
    ['Ctrl+digit 0 on a layout where it is à', { key: 'à', code: 'Digit0', ctrlKey: true, metaKey: false, altKey: false }, 'reset'],
    ['Ctrl+Alt+plus', { key: '+', code: 'Equal', ctrlKey: true, metaKey: false, altKey: true }, null],
    ['plus alone', { key: '+', code: 'Equal', ctrlKey: false, metaKey: false, altKey: false }, null],
  ];
  for (const [name, ev, z] of zooms) it(name, () => expect(zoomKey(ev)).toBe(z));
});

describe('window handlers', () => {
  let shell: FakeShell;
  let remove: () => void;
  beforeAll(() => {
    shell = installFakeShell();
    shell.answer('set_zoom', () => null);
    shell.answer('window_control', () => ({ maximized: false, focused: true }));
    remove = installGlobalHandlers();
  });
  afterAll(() => {
    remove();
    shell.remove();
  });

  it('a key a component handled is left alone', () => {
    updatePrefs({ zoomPct: 100 });
    const el = document.createElement('div');
    document.body.appendChild(el);
    el.addEventListener('keydown', (e) => e.preventDefault());
    el.dispatchEvent(new KeyboardEvent('keydown', { key: '+', ctrlKey: true, cancelable: true, bubbles: true }));
    expect(prefsStore.get().zoomPct).toBe(100);
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: '+', ctrlKey: true, cancelable: true, bubbles: true }));
    expect(prefsStore.get().zoomPct).toBe(110);
    el.remove();
  });

  it('Alt+Space opens the system menu', async () => {
    shell.calls.length = 0;
    window.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', code: 'Space', altKey: true, cancelable: true }));
    await Promise.resolve();
    expect(shell.calls).toEqual([{ cmd: 'window_control', args: { action: 'system_menu_key' } }]);
  });

  it('a zoom change is sent to the shell', async () => {
    shell.calls.length = 0;
    updatePrefs({ zoomPct: 120 });
    await Promise.resolve();
    expect(shell.calls).toContainEqual({ cmd: 'set_zoom', args: { pct: 120 } });
  });

  it('mouse back and forward do nothing', () => {
    for (const button of [3, 4]) {
      const ev = new MouseEvent('mouseup', { button, cancelable: true });
      window.dispatchEvent(ev);
      expect(ev.defaultPrevented).toBe(true);
    }
    const left = new MouseEvent('mouseup', { button: 0, cancelable: true });
    window.dispatchEvent(left);
    expect(left.defaultPrevented).toBe(false);
  });

  it('sets the title bar height', () => {
    expect(document.documentElement.style.getPropertyValue('--titlebar-height')).toBe('32px');
  });
});

describe('members panel auto-collapse', () => {
  beforeEach(() => {
    localStorage.clear();
    updatePrefs({ membersCollapsed: false });
  });
  it('narrowing collapses and widening restores "shown"', () => {
    membersAutoCollapse(true);
    expect(prefsStore.get().membersCollapsed).toBe(true);
    expect(localStorage.getItem('vellum.shell.membersAuto')).toBe('false');
    membersAutoCollapse(true);
    expect(localStorage.getItem('vellum.shell.membersAuto')).toBe('false');
    membersAutoCollapse(false);
    expect(prefsStore.get().membersCollapsed).toBe(false);
    expect(localStorage.getItem('vellum.shell.membersAuto')).toBeNull();
  });
  it('collapsed before narrowing stays collapsed after widening', () => {
    updatePrefs({ membersCollapsed: true });
    membersAutoCollapse(true);
    membersAutoCollapse(false);
    expect(prefsStore.get().membersCollapsed).toBe(true);
  });
  it('widening with nothing kept changes nothing', () => {
    updatePrefs({ membersCollapsed: true });
    membersAutoCollapse(false);
    expect(prefsStore.get().membersCollapsed).toBe(true);
  });
});
