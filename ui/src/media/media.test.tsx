import { afterEach, describe, expect, it } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { MediaCache, listenMediaReady, mediaUrl, validMediaKey } from './media';
import { Avatar, avatarHue, avatarInitial } from './Avatar';

const SHA = 'ab'.repeat(32);

function deferred() {
  let resolve!: () => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('media keys and addresses', () => {
  it('builds the media origin address', () => {
    expect(mediaUrl('avatar', SHA)).toBe(`https://vmedia.brindle.invalid/avatar/${SHA}`);
  });
  const keys: [unknown, unknown, boolean][] = [
    ['avatar', SHA, true],
    ['attachment', SHA, true],
    ['emoji', SHA, false],
    ['avatar', SHA.toUpperCase(), false],
    ['avatar', SHA.slice(1), false],
    ['avatar', `${SHA.slice(0, 63)}/`, false],
    ['avatar', null, false],
  ];
  for (const [kind, sha, ok] of keys) it(`${String(kind)} ${String(sha).slice(0, 8)}… ${ok}`, () => expect(validMediaKey(kind, sha)).toBe(ok));
});

describe('media fetch cache', () => {
  it('sends one fetch per key while it is in flight, and none once ready', async () => {
    const calls: string[] = [];
    const d = deferred();
    const cache = new MediaCache((kind, host, sha) => {
      calls.push(`${kind}:${host}:${sha}`);
      return d.promise;
    });
    const a = cache.request('avatar', 'https://h', SHA);
    const b = cache.request('avatar', 'https://h', SHA);
    expect(calls).toHaveLength(1);
    d.resolve();
    await Promise.all([a, b]);
    expect(cache.isReady('avatar', SHA)).toBe(true);
    await cache.request('avatar', 'https://h', SHA);
    expect(calls).toHaveLength(1);
  });

  it('a failure is silent and the next ask tries again', async () => {
    let n = 0;
    const cache = new MediaCache(() => (++n === 1 ? Promise.reject(new Error('offline')) : Promise.resolve()));
    await expect(cache.request('attachment', 'https://h', SHA)).resolves.toBeUndefined();
    expect(cache.isReady('attachment', SHA)).toBe(false);
    await cache.request('attachment', 'https://h', SHA);
    expect(n).toBe(2);
    expect(cache.isReady('attachment', SHA)).toBe(true);
  });

  it('never asks for an invalid key', async () => {
    let n = 0;
    const cache = new MediaCache(() => {
      n += 1;
      return Promise.resolve();
    });
    await cache.request('avatar', 'https://h', 'not-a-sha');
    expect(n).toBe(0);
  });

  it('a media.ready event marks the key ready and the avatar shows the image', async () => {
    const pending = deferred();
    const cache = new MediaCache(() => pending.promise);
    listenMediaReady(cache);
    render(<Avatar userId="u1" name="zoé" host="https://h" sha256={SHA} cache={cache} />);
    expect(screen.getByTestId('avatar').querySelector('img')).toBeNull();
    expect(screen.getByTestId('avatar').textContent).toBe('Z');
    act(() => {
      window.dispatchEvent(new CustomEvent('core-event', { detail: { type: 'media.ready', kind: 'avatar', sha256: SHA } }));
    });
    expect(screen.getByTestId('avatar').querySelector('img')?.getAttribute('src')).toBe(mediaUrl('avatar', SHA));
  });
});

describe('avatar', () => {
  afterEach(() => document.body.replaceChildren());

  it('hue uses the unsigned 31-multiplier hash', () => {
    const ref = (s: string) => {
      let h = 0n;
      for (const ch of s) h = (h * 31n + BigInt(ch.codePointAt(0)!)) % 2n ** 32n;
      return Number(h % 8n);
    };
    for (const id of ['', 'a', '01HZY3K8ZJ0000000000000000', 'x'.repeat(200), '😀👍🏽', '\u{10FFFF}abc']) expect(avatarHue(id), id).toBe(ref(id));
  });

  const initials: [string, string, string][] = [
    ['', 'en', '?'],
    ['   ', 'en', '?'],
    ['ann', 'en', 'A'],
    ['  émile', 'fr', 'É'],
    ['👍🏽 thumbs', 'en', '👍🏽'],
    ['e\u0301lise', 'fr', 'E\u0301'],
    ['ijssel', 'en', 'I'],
  ];
  for (const [name, lang, out] of initials) it(`initial of ${JSON.stringify(name)}`, () => expect(avatarInitial(name, lang)).toBe(out));
});
