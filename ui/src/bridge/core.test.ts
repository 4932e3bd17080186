import { afterEach, describe, expect, it } from 'vitest';
import { CoreCallError, coreCall, errorKey, featureErrorKey, lastErrorKey, normaliseCoreError, recordErrorKey, sharedErrorKey, type CoreError } from './core';
import { installFakeShell, reject, type FakeShell } from '../test/fakeShell';

const err = (code: CoreError['code'], server: string | null = null): CoreError => ({ code, server, detail: null });

describe('error keys', () => {
  const cases: [CoreError, string, string][] = [
    [err('server', 'handle_taken'), 'errors.server.handle_taken', 'errors.server.handle_taken'],
    [err('server'), 'errors.server', 'errors.server'],
    [err('network'), 'errors.network', 'errors.network'],
    // a server code the catalog has no text for
    [err('server', 'voice_channel_full'), 'errors.server.voice_channel_full', 'errors.generic'],
    [err('server', 'made_up'), 'errors.server.made_up', 'errors.generic'],
  ];
  for (const [e, key, shown] of cases) {
    it(`${e.code}/${e.server}`, () => {
      expect(errorKey(e)).toBe(key);
      expect(sharedErrorKey(e)).toBe(shown);
    });
  }

  it('a feature looks up its own texts first', () => {
    const cases: [string, CoreError, string][] = [
      ['guilds', err('server', 'invite_expired'), 'guilds.error.invite_expired'],
      ['guilds', err('network'), 'guilds.error.network'],
      // own server text beats own code text
      ['chat', err('server', 'rate_limited'), 'chat.error.rate_limited'],
      ['chat', err('server', 'conflict'), 'errors.server.conflict'],
      ['chat', err('server', 'voice_refused'), 'chat.error.generic'],
      ['chat', err('tls_untrusted'), 'errors.tls_untrusted'],
    ];
    for (const [ns, e, key] of cases) expect(featureErrorKey(ns, e), `${ns} ${e.code} ${e.server}`).toBe(key);
  });
});

describe('core calls', () => {
  let shell: FakeShell | null = null;
  afterEach(() => shell?.remove());

  it('outside the shell every call fails as internal', async () => {
    const e = (await coreCall({ op: "app.status" }).catch((x: unknown) => x)) as CoreCallError;
    expect(e).toBeInstanceOf(CoreCallError);
    expect(e.error).toEqual({ code: 'internal', server: null, detail: 'outside the Brindle window' });
  });

  const rejections: [string, unknown, CoreError, string][] = [
    ['a core error', { code: 'server', server: 'handle_taken', detail: 'x' }, { code: 'server', server: 'handle_taken', detail: 'x' }, 'server (handle_taken)'],
    ['odd field types', { code: 'timeout', server: 5, detail: {} }, { code: 'timeout', server: null, detail: null }, 'timeout'],
    ['an unknown code', { code: 'exploded', server: null, detail: 'd' }, { code: 'internal', server: null, detail: 'unknown IPC failure' }, 'internal'],
    ['a bare text', 'Command core_call not allowed by ACL', { code: 'internal', server: null, detail: 'Command core_call not allowed by ACL' }, 'internal'],
    ['an Error', new Error('boom'), { code: 'internal', server: null, detail: 'boom' }, 'internal'],
    ['nothing', undefined, { code: 'internal', server: null, detail: 'unknown IPC failure' }, 'internal'],
  ];
  for (const [name, value, expected, message] of rejections) {
    it(`normalises ${name}`, async () => {
      shell = installFakeShell();
      shell.answerOp('app.status', () => reject(value));
      const e = (await coreCall({ op: "app.status" }).catch((x: unknown) => x)) as CoreCallError;
      expect(e).toBeInstanceOf(CoreCallError);
      expect(e.name).toBe('CoreCallError');
      expect(e.message).toBe(message);
      expect(e.error).toEqual(expected);
      expect(e.code).toBe(expected.code);
      expect(e.server).toBe(expected.server);
    });
  }

  it('sends the request and resolves with the answer', async () => {
    shell = installFakeShell();
    shell.answerOp('profile.get', () => ({ handle: 'ann@example.org' }));
    await expect(coreCall({ op: 'profile.get' })).resolves.toEqual({ handle: 'ann@example.org' });
    expect(shell.calls).toEqual([{ cmd: 'core_call', args: { req: { op: 'profile.get' } } }]);
  });

  it('a CoreCallError keeps its error', () => {
    const inner = new CoreCallError(err('cancelled'));
    expect(normaliseCoreError(inner)).toBe(inner.error);
  });
});

describe('last error key', () => {
  it('records only catalog keys of the key shape', () => {
    const cases: [string, boolean][] = [
      ['errors.network', true],
      ['importOld.error.not_fresh', true],
      ['firstStart.wer.error', true],
      ['errors.server.not_a_key', false],
      ['Errors.network', false],
      ['errors network', false],
      ['a.b.c.d.e.f', false],
    ];
    for (const [key, kept] of cases) {
      recordErrorKey('errors.generic');
      recordErrorKey(key);
      expect(lastErrorKey(), key).toBe(kept ? key : 'errors.generic');
    }
  });
});
