// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { computePlacement, type Placement, type Rect } from './placement';

// a 1000×800 window below a 32 px title bar
const boundary: Rect = { left: 0, top: 32, width: 1000, height: 768 };
const anchor = (left: number, top: number, width = 100, height = 20): Rect => ({ left, top, width, height });

describe('popover placement', () => {
  const cases: { name: string; a: Rect; size: [number, number]; placement: Placement; want: { x: number; y: number; placement: Placement } }[] = [
    { name: 'below, start-aligned', a: anchor(100, 100), size: [200, 100], placement: 'bottom-start', want: { x: 100, y: 126, placement: 'bottom-start' } },
    { name: 'below, end-aligned', a: anchor(400, 100), size: [200, 100], placement: 'bottom-end', want: { x: 300, y: 126, placement: 'bottom-end' } },
    { name: 'above, centred', a: anchor(400, 400), size: [200, 100], placement: 'top', want: { x: 350, y: 294, placement: 'top' } },
    { name: 'flips up near the bottom', a: anchor(100, 740), size: [200, 100], placement: 'bottom-start', want: { x: 100, y: 634, placement: 'top-start' } },
    { name: 'flips down under the title bar', a: anchor(100, 40), size: [200, 100], placement: 'top-start', want: { x: 100, y: 66, placement: 'bottom-start' } },
    { name: 'flips left at the right edge', a: anchor(900, 300), size: [150, 50], placement: 'right', want: { x: 744, y: 285, placement: 'left' } },
    // fits neither side: stays on the requested one, clamped
    { name: 'no side fits: clamped', a: anchor(100, 400), size: [200, 500], placement: 'bottom-start', want: { x: 100, y: 292, placement: 'bottom-start' } },
    { name: 'clamped from the left edge', a: anchor(0, 100, 20), size: [200, 100], placement: 'bottom-end', want: { x: 8, y: 126, placement: 'bottom-end' } },
    { name: 'clamped from the right edge', a: anchor(950, 100, 40), size: [200, 100], placement: 'bottom-start', want: { x: 792, y: 126, placement: 'bottom-start' } },
    { name: 'larger than the window: top-left corner at the padding', a: anchor(500, 400), size: [1200, 900], placement: 'bottom-start', want: { x: 8, y: 40, placement: 'bottom-start' } },
    { name: 'rounds to whole pixels', a: anchor(100.4, 100.3, 100.5, 20), size: [33.3, 10], placement: 'bottom', want: { x: 134, y: 126, placement: 'bottom' } },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(computePlacement(c.a, { width: c.size[0], height: c.size[1] }, c.placement, 6, boundary)).toEqual(c.want);
    });
  }
});
