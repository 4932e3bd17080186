import { describe, expect, it, vi } from 'vitest';
import { onCoreEvent, onCoreEventLagged, onShellWindow } from './events';

const fire = (name: string, detail?: unknown) => window.dispatchEvent(new CustomEvent(name, { detail }));

describe('page events', () => {
  it('drops a core event without a text type', () => {
    const seen: unknown[] = [];
    const off = onCoreEvent((e) => seen.push(e));
    for (const d of [null, 'x', 3, {}, { type: 5 }, [{ type: 'a' }][0], { type: 'ok' }]) fire('core-event', d);
    off();
    expect(seen).toEqual([{ type: 'a' }, { type: 'ok' }]);
  });

  it('a throwing handler stops no other, and a handler may unsubscribe', () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const order: string[] = [];
    const offA = onCoreEvent(() => {
      order.push('a');
      offA();
    });
    const offB = onCoreEvent(() => {
      order.push('b');
      throw new Error('boom');
    });
    const offC = onCoreEvent(() => order.push('c'));
    fire('core-event', { type: 't' });
    fire('core-event', { type: 't' });
    offB();
    offC();
    expect(order).toEqual(['a', 'b', 'c', 'b', 'c']);
    expect(err).toHaveBeenCalledWith('core-event handler failed', expect.any(Error));
  });

  it('one window listener per event name', () => {
    const add = vi.spyOn(window, 'addEventListener');
    const offs = [onCoreEventLagged(() => {}), onCoreEventLagged(() => {}), onCoreEventLagged(() => {})];
    const lagged = add.mock.calls.filter(([n]) => n === 'core-event-lagged').length;
    offs.forEach((o) => o());
    expect(lagged).toBe(1);
  });

  it('lagged handlers are isolated too', () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    let ran = 0;
    const offs = [onCoreEventLagged(() => { throw new Error('x'); }), onCoreEventLagged(() => { ran += 1; })];
    fire('core-event-lagged', 12);
    offs.forEach((o) => o());
    expect(ran).toBe(1);
    expect(err).toHaveBeenCalledWith('core-event-lagged handler failed', expect.any(Error));
  });

  it('reads only boolean window fields', () => {
    const seen: unknown[] = [];
    const off = onShellWindow((c) => seen.push(c));
    fire('shell-window', { maximized: true });
    fire('shell-window', { focused: 'yes', maximized: 0 });
    fire('shell-window', null);
    off();
    expect(seen).toEqual([{ maximized: true }, {}, {}]);
  });
});
