// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { werPlacement } from './placement';

describe('the error-reporting card placement', () => {
  it.each([
    ['a main area of 292 px', { left: 312, top: 32, width: 292 }, 1280, { top: 96, right: 692, width: 260 }],
    ['a wide main area', { left: 312, top: 32, width: 728 }, 1280, { top: 96, right: 256, width: 380 }],
    ['a main area of 291 px', { left: 312, top: 32, width: 291 }, 1280, { top: 48, right: 16, width: 380 }],
    ['no main area', null, 1280, { top: 48, right: 16, width: 380 }],
    ['a narrow window', null, 250, { top: 48, right: 16, width: 260 }],
    ['a window of 320 px', { left: 0, top: 32, width: 100 }, 320, { top: 48, right: 16, width: 288 }],
  ])('%s', (_n, main, width, want) => {
    expect(werPlacement(main, width, 32)).toEqual(want);
  });
});
