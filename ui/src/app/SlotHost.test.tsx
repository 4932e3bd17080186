import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { SlotHost } from './SlotHost';
import { buildRegistry } from './registry';
import { appStore, initialAppState, select } from './store';
import { applyLanguage } from '../i18n/i18n';

afterEach(() => {
  cleanup();
  appStore.set(initialAppState);
});

let broken = true;
const Fragile = () => {
  if (broken) throw new Error('render failed');
  return <p>fine</p>;
};
const Steady = () => <p>steady</p>;

const features = buildRegistry({
  'features/a/index.ts': { feature: { id: 'fragile', order: 2, slots: { main: Fragile }, i18nNamespace: 'x' } },
  'features/b/index.ts': { feature: { id: 'steady', order: 1, slots: { main: Steady, rail: Steady }, i18nNamespace: 'y' } },
}).features;

describe('slot host', () => {
  it('keeps a failure inside its feature, retries, and clears on a new reset key', () => {
    applyLanguage('en');
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    broken = true;
    const { container } = render(<SlotHost name="main" features={features} />);
    expect(container.textContent).toBe('steadyThis part of the window ran into a problem.Try again');
    expect(err).toHaveBeenCalledWith('feature fragile failed in slot main', expect.any(Error));
    fireEvent.click(screen.getByText('Try again'));
    expect(screen.getByRole('alert')).toBeInTheDocument();
    broken = false;
    // a new selection is a new reset key
    act(() => select({ host: 'https://h', guild_id: 'G' }, 'C'));
    expect(container.textContent).toBe('steadyfine');
  });
});
