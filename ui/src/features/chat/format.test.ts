// @vitest-environment node
import { afterEach, describe, expect, it, vi } from 'vitest';
import { dateText, timeText } from './format';

// 16 December 2026, 09:05 local time
const AT = new Date(2026, 11, 16, 9, 5).getTime();

describe('message times', () => {
  afterEach(() => vi.useRealTimers());

  it('each language and form keeps its own formatter, asked in any order and after they are made anew', () => {
    vi.useFakeTimers({ now: AT, toFake: ['Date'] });
    const read = () => [timeText(AT, 'en'), dateText(AT, 'fr'), timeText(AT, 'fr'), dateText(AT, 'en')];
    const want = ['09:05', '16.12.2026', '09:05', '16/12/2026'];
    expect(read()).toEqual(want);
    vi.setSystemTime(AT + 11 * 60_000);
    expect(read()).toEqual(want);
  });
});
