// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { radioMove } from './radio';
import { focusAfterRemoval } from './TrustedLinks';
import { zoomFill } from './Appearance';
import { currentEntry } from './Window';
import type { SettingsEntry } from '../../app/registry';

const none = { ctrlKey: false, altKey: false, metaKey: false };

describe('settings', () => {
  it.each([
    ['ArrowRight', none, 4, 5, 0],
    ['ArrowDown', none, 1, 5, 2],
    ['ArrowLeft', none, 0, 5, 4],
    ['ArrowUp', none, 3, 5, 2],
    ['Home', none, 3, 5, 0],
    ['End', none, 0, 3, 2],
    ['ArrowRight', { ...none, ctrlKey: true }, 1, 5, null],
    ['ArrowLeft', { ...none, altKey: true }, 1, 5, null],
    ['End', { ...none, metaKey: true }, 1, 5, null],
    ['Enter', none, 1, 5, null],
    ['ArrowRight', none, 0, 0, null],
  ])('radio key %s %o from %i of %i → %s', (key, mods, at, count, want) => {
    expect(radioMove(key, mods, at, count)).toBe(want);
  });

  it.each([
    // removed index, rows left, focus (-1: the heading)
    [2, 2, 1],
    [0, 2, 0],
    [1, 2, 1],
    [0, 0, -1],
  ])('after removing row %i with %i left the focus goes to %i', (at, left, want) => {
    expect(focusAfterRemoval(at, left)).toBe(want);
  });

  it.each([
    [80, 0],
    [100, 16.7],
    [160, 66.7],
    [200, 100],
  ])('zoom %i fills %f %% of the track', (v, want) => {
    expect(zoomFill(v)).toBe(want);
  });

  it('an unknown entry id shows the first entry, none with no entries', () => {
    const e = (id: string) => ({ id, titleKey: id, group: 'app', order: 0, Component: () => null, feature: 'x' }) as SettingsEntry;
    const list = [e('accounts'), e('about')];
    expect(currentEntry(list, 'about')?.id).toBe('about');
    expect(currentEntry(list, 'nope')?.id).toBe('accounts');
    expect(currentEntry([], 'about')).toBeNull();
  });
});
