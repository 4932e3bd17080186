import { beforeEach, describe, expect, it } from 'vitest';
import { WheelZoom, applyZoom, stepZoom, zoomIn, zoomOut, zoomReset } from './zoom';
import { prefsStore, updatePrefs } from '../bridge/prefs';
import { toastStore } from '../ui/toasts';

describe('zoom steps', () => {
  const cases: [number, 1 | -1, number][] = [
    [100, 1, 110],
    [100, -1, 90],
    [200, 1, 200],
    [80, -1, 80],
    [137, 1, 150],
    [134, -1, 120],
    [85, -1, 80],
  ];
  for (const [from, dir, to] of cases) it(`${from} ${dir > 0 ? 'in' : 'out'} → ${to}`, () => expect(stepZoom(from, dir)).toBe(to));

  beforeEach(() => {
    localStorage.clear();
    toastStore.set([]);
    updatePrefs({ zoomPct: 100 });
  });

  it('keeps 200 at the top and still shows the toast, replacing the previous zoom toast', () => {
    updatePrefs({ zoomPct: 200 });
    zoomIn();
    expect(prefsStore.get().zoomPct).toBe(200);
    zoomIn();
    const toasts = toastStore.get();
    expect(toasts).toHaveLength(1);
    expect(toasts[0]).toMatchObject({ key: 'app.zoom.changed', params: { pct: 200 }, timeoutMs: 1500 });
  });

  it('reset, out, and a value from elsewhere', () => {
    updatePrefs({ zoomPct: 150 });
    zoomReset();
    expect(prefsStore.get().zoomPct).toBe(100);
    zoomOut();
    expect(prefsStore.get().zoomPct).toBe(90);
    applyZoom(333);
    expect(prefsStore.get().zoomPct).toBe(200);
  });
});

describe('Ctrl+wheel accumulator', () => {
  function run(events: [number, number, number?][]) {
    let now = 0;
    const steps: number[] = [];
    const z = new WheelZoom(() => now, (d) => steps.push(d));
    for (const [t, dy, mode] of events) {
      now = t;
      z.wheel(dy, mode ?? 0);
    }
    return steps;
  }
  const cases: [string, [number, number, number?][], number[]][] = [
    ['one mouse notch up zooms in', [[1000, -100]], [1]],
    ['one notch down zooms out', [[1000, 100]], [-1]],
    ['small deltas add up', [[1000, -20], [1016, -20], [1032, -20]], [1]],
    ['a line counts 33 pixels', [[1000, -1, 1], [1010, -1, 1]], [1]],
    ['a single line is not enough', [[1000, 1, 1]], []],
    ['no second step within 120 ms', [[1000, -100], [1050, -100]], [1]],
    ['a second step after 120 ms', [[1000, -100], [1050, -100], [1130, -10]], [1, 1]],
    ['a pause forgets a partial distance', [[1000, -40], [1500, -40]], []],
    ['opposite deltas cancel', [[1000, -40], [1010, 40], [1020, -40]], []],
    ['touchpad drift long after a step still adds up', [[1000, -100], [3000, -10], [3016, -10], [3032, -10], [3048, -10], [3064, -10]], [1, 1]],
  ];
  for (const [name, events, steps] of cases) it(name, () => expect(run(events)).toEqual(steps));
});
