import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ensureLimits, limitsOf, readLimits, resetLimitsCache, LIMITS_FRESH_MS, LIMITS_RETRY_MS } from './limits';

describe('host limits', () => {
  it.each([
    [{ message_chars: 2000, max_upload_mb: 25.9 }, { messageChars: 2000, maxUploadMb: 25, known: true }],
    [{ message_chars: 0, max_upload_mb: -1 }, { messageChars: 4000, maxUploadMb: 100, known: true }],
    [{ message_chars: '2000', max_upload_mb: Infinity }, { messageChars: 4000, maxUploadMb: 100, known: true }],
    [null, { messageChars: 4000, maxUploadMb: 100, known: true }],
  ])('%o reads as %o', (answer, want) => {
    expect(readLimits(answer)).toEqual(want);
  });

  describe('asking', () => {
    let asked: string[];
    let fail = false;
    beforeEach(() => {
      vi.useFakeTimers();
      asked = [];
      fail = false;
      resetLimitsCache();
      (window as unknown as { __brindle: unknown }).__brindle = {
        invoke: async (_cmd: string, args: { req: { op: string; host: string } }) => {
          asked.push(args.req.host);
          if (fail) throw { code: 'network', server: null, detail: null };
          return { message_chars: 1234, max_upload_mb: 8 };
        },
      };
    });
    afterEach(() => {
      vi.useRealTimers();
      delete (window as unknown as { __brindle?: unknown }).__brindle;
    });

    it('once per host while fresh, again after five minutes, one at a time', async () => {
      ensureLimits('https://a.test');
      ensureLimits('https://a.test');
      await vi.runAllTimersAsync();
      expect(asked).toEqual(['https://a.test']);
      expect(limitsOf('https://a.test')).toEqual({ messageChars: 1234, maxUploadMb: 8, known: true });
      vi.advanceTimersByTime(LIMITS_FRESH_MS - 1000);
      ensureLimits('https://a.test');
      expect(asked).toHaveLength(1);
      vi.advanceTimersByTime(1000);
      ensureLimits('https://a.test');
      expect(asked).toHaveLength(2);
    });

    it('a minute after a failure, keeping the defaults meanwhile', async () => {
      fail = true;
      ensureLimits('https://b.test');
      await vi.runAllTimersAsync();
      expect(limitsOf('https://b.test').known).toBe(false);
      vi.advanceTimersByTime(LIMITS_RETRY_MS - 1000);
      ensureLimits('https://b.test');
      expect(asked).toHaveLength(1);
      vi.advanceTimersByTime(1000);
      ensureLimits('https://b.test');
      expect(asked).toHaveLength(2);
    });
  });
});
