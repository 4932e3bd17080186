import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RetryScheduler } from './retry';

describe('automatic retries', () => {
  let sent: [number, string][];
  let down: string[];
  let scheduler: RetryScheduler;

  beforeEach(() => {
    vi.useFakeTimers({ now: 100_000 });
    sent = [];
    down = ['https://a.test', 'https://b.test'];
    scheduler = new RetryScheduler({ now: () => Date.now(), down: () => down, retry: (h) => sent.push([Date.now() - 100_000, h]) });
    scheduler.start();
  });
  afterEach(() => {
    scheduler.stop();
    vi.useRealTimers();
  });

  const times = () => [...new Set(sent.map(([t]) => t))];

  it('bursts on focus to every down host, then follows up at 3 s and 8 s', () => {
    window.dispatchEvent(new Event('focus'));
    vi.advanceTimersByTime(10_000);
    expect(times()).toEqual([0, 3000, 8000]);
    expect(sent.filter(([t]) => t === 0).map(([, h]) => h)).toEqual(down);
  });

  it('sends nothing for a second focus within 2 s, and replaces the follow-ups', () => {
    window.dispatchEvent(new Event('focus'));
    vi.advanceTimersByTime(1500);
    window.dispatchEvent(new Event('online'));
    vi.advanceTimersByTime(10_000);
    expect(times()).toEqual([0, 4500, 9500]);
  });

  it('a burst 2 s after the last one runs', () => {
    window.dispatchEvent(new Event('focus'));
    vi.advanceTimersByTime(2000);
    window.dispatchEvent(new Event('focus'));
    expect(times()).toEqual([0, 2000]);
  });

  it('sends nothing when no host is down', () => {
    down = [];
    window.dispatchEvent(new Event('focus'));
    vi.advanceTimersByTime(10_000);
    expect(sent).toEqual([]);
  });

  it('wakes after a gap of more than 15 s between polls, not after a normal one', () => {
    vi.advanceTimersByTime(20_000);
    expect(sent).toEqual([]);
    // the timers were frozen while the computer slept
    vi.setSystemTime(Date.now() + 16_000);
    vi.advanceTimersByTime(5000);
    expect(times()).toEqual([41_000]);
  });

  it('stops listening when stopped', () => {
    scheduler.stop();
    window.dispatchEvent(new Event('focus'));
    vi.advanceTimersByTime(10_000);
    expect(sent).toEqual([]);
  });
});
