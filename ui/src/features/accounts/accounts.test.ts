// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { capitalise, handleProblem, normaliseHandle, readLoginHandle, shownHandle, publicHandle } from './handles';
import { COMMON_PASSWORDS, passwordStrength, type WeakReason } from './strength';
import { base64url, checkAvatar, classifyLink, deviceDate, fillHomePin, inviteLink, newerProfile, resetLinkText, AVATAR_MAX_BYTES, type ParsedLink } from './links';
import type { HostRef } from '../../bridge/types';

describe('handle rules', () => {
  const cases: [string, string | null][] = [
    [' Alice.B ', null],
    ['ab', null],
    ['a', 'length'],
    ['a'.repeat(32), null],
    ['a'.repeat(33), 'length'],
    ['', 'empty'],
    ['   ', 'empty'],
    ['-alice', 'edge'],
    ['alice_', 'edge'],
    ['al..ice', 'dots'],
    ['al.ice', null],
    ['élise', 'chars'],
    ['al ice', 'chars'],
    ['al@ice', 'chars'],
    // the first failing rule wins
    ['-', 'length'],
    ['-é', 'chars'],
  ];
  for (const [text, problem] of cases) it(JSON.stringify(text), () => expect(handleProblem(text)).toBe(problem));
  it('normalises', () => expect(normaliseHandle(' Alice.B ')).toBe('alice.b'));
  it('mirrors with the first code point upper-cased', () => {
    expect(capitalise('élise')).toBe('Élise');
    expect(capitalise('ijssel')).toBe('Ijssel');
    expect(capitalise('')).toBe('');
  });
});

describe('password strength', () => {
  const cases: [string, string, WeakReason[], string?][] = [
    ['five letters of the alphabet', 'Xq!abcde9', ['sequence']],
    ['four do not', 'Xq!abcd9Z', []],
    ['backwards', 'Xq!edcba9', ['sequence']],
    ['digits', 'Xq!34567Z', ['sequence']],
    ['digits backwards', 'Xq!76543Z', ['sequence']],
    ['digits wrapping through 0', 'Xq!78901Z', ['sequence']],
    ['azerty row', 'X!9zerty#', ['sequence']],
    ['qsdfghjklm row backwards', 'X!9mlkjh#', ['sequence']],
    ['wxcvbn row', 'X!9xcvbn#', ['sequence']],
    ['qwertz row', 'X!9ertzu#', ['sequence']],
    ['yxcvbnm row', 'X!9yxcvb#', ['sequence']],
    ['asdfghjkl row, four', 'X!9sdfg#P', []],
    ['a list word with digits at its ends', '2024Password!!', ['common']],
    ['with substitutions', 'P@ssw0rd', ['common']],
    ['a list word over 60 %', 'Xpokemon7', ['common']],
    ['a list word under 60 %', 'Xq9!pokemonZw8#', []],
    ['twelve identical characters', 'zzzzzzzzzzzz', ['repeated', 'one-kind']],
    ['a three-character unit four times', 'Ab1Ab1Ab1Ab1', ['repeated']],
    ['twelve unrelated lower-case letters', 'qmvrlutwhkpo', ['one-kind']],
    ['sixteen are not weak', 'qmvrlutwhkpozgnb', []],
    ['the handle inside', 'X9!aliceQw#', ['handle'], 'alice@example.org'],
    ['a two-letter handle is not looked for', 'X9!alQw#Zv', [], 'al'],
  ];
  for (const [name, pw, reasons, handle] of cases) {
    it(name, () => {
      const s = passwordStrength(pw, handle);
      expect(s.reasons).toEqual(reasons);
      expect(s.weak).toBe(reasons.length > 0);
    });
  }
  it('length and the rule', () => {
    expect(passwordStrength('123456789')).toMatchObject({ length: 9, tooShort: true });
    expect(passwordStrength('😀'.repeat(10))).toMatchObject({ length: 10, tooShort: false });
    expect(passwordStrength('')).toEqual({ length: 0, tooShort: true, weak: false, reasons: [] });
  });
  it('the common list', () => {
    expect(COMMON_PASSWORDS).toHaveLength(68);
    expect(COMMON_PASSWORDS).toContain('brindle');
    expect(COMMON_PASSWORDS.every((w) => w === w.toLowerCase())).toBe(true);
    expect(new Set(COMMON_PASSWORDS).size).toBe(68);
  });
});

const home = { label: 'Home', host: { origin: 'https://home.example:8443', host: 'home.example', port: 8443, pin: 'PIN1' } as HostRef };

const name253 = ['a'.repeat(63), 'b'.repeat(63), 'c'.repeat(63), 'd'.repeat(61)].join('.');

describe('login handle reading', () => {
  const cases: [string, boolean, boolean, ReturnType<typeof readLoginHandle>][] = [
    ['alice', true, true, { ok: true, handle: 'alice@home.example', host: home.host }],
    ['@Alice', true, true, { ok: true, handle: 'alice@home.example', host: home.host }],
    ['', true, true, { ok: false, problem: 'empty' }],
    ['a', true, true, { ok: false, problem: 'invalid' }],
    ['alice@home.example', true, true, { ok: true, handle: 'alice@home.example', host: home.host }],
    ['alice@home.example:8443', true, true, { ok: true, handle: 'alice@home.example', host: home.host }],
    ['alice@home.example:9000', true, true, { ok: false, problem: 'invalid' }],
    ['alice@other.example', true, true, { ok: false, problem: 'invalid' }],
    ['alice', false, true, { ok: false, problem: 'needs-instance' }],
    ['alice', false, false, { ok: false, problem: 'needs-instance' }],
    ['alice@other.example', false, true, { ok: true, handle: 'alice@other.example', host: null }],
    ['alice@home.example:8443', false, true, { ok: true, handle: 'alice@home.example', host: home.host }],
    ['alice@other.example:8443', false, true, { ok: false, problem: 'port' }],
    ['alice@other.example:123456', false, true, { ok: false, problem: 'invalid' }],
    ['alice@xn--bcher-kva.example', false, false, { ok: true, handle: 'alice@xn--bcher-kva.example', host: null }],
    ['alice@ab--cd.example', false, false, { ok: false, problem: 'invalid' }],
    ['alice@host.123', false, false, { ok: false, problem: 'invalid' }],
    ['alice@123.example', false, false, { ok: true, handle: 'alice@123.example', host: null }],
    ['alice@-x.example', false, false, { ok: false, problem: 'invalid' }],
    [`alice@${'a'.repeat(63)}.example`, false, false, { ok: true, handle: `alice@${'a'.repeat(63)}.example`, host: null }],
    [`alice@${'a'.repeat(64)}.example`, false, false, { ok: false, problem: 'invalid' }],
    // 253 characters, then 254
    [`alice@${name253}`, false, false, { ok: true, handle: `alice@${name253}`, host: null }],
    [`alice@${name253}d`, false, false, { ok: false, problem: 'invalid' }],
    ['@alice@x.example', false, false, { ok: true, handle: 'alice@x.example', host: null }],
    ['alice@@x.example', false, false, { ok: false, problem: 'invalid' }],
    ['al..ice@x.example', false, false, { ok: false, problem: 'invalid' }],
  ];
  for (const [text, homeMode, withHome, want] of cases) {
    it(`${text.slice(0, 40)} (${homeMode ? 'home' : 'other'}${withHome ? '' : ', no home'})`, () => expect(readLoginHandle(text, withHome ? home : null, homeMode)).toEqual(want));
  }
  it('the longest name is 253 characters', () => expect(name253).toHaveLength(253));
  it('shown and public handles', () => {
    expect(shownHandle('alice', 'https://home.example:8443/x')).toBe('alice@home.example');
    expect(shownHandle('alice@x.example', 'https://home.example')).toBe('alice@x.example');
    expect(publicHandle('alice@x.example', false)).toBe('@alice');
    expect(publicHandle('alice@x.example', true)).toBe('@•••••');
  });
});

describe('links', () => {
  const host: HostRef = { origin: 'https://h.example', host: 'h.example', port: null, pin: null, lan: null };
  const parse = (answer: ParsedLink | { reject: unknown }) => async () => {
    if ('reject' in answer) throw answer.reject;
    return answer;
  };
  const cases: [string, string, boolean, Parameters<typeof parse>[0], unknown][] = [
    ['empty', '  ', false, { host, kind: { kind: 'signup', code: 'x' } }, { kind: 'invalid' }],
    ['refused', 'junk', false, { reject: { code: 'link_invalid', server: null, detail: null } }, { kind: 'invalid' }],
    ['signup with invite', ' https://h.example/signup#code=C&invite=I ', false, { host, kind: { kind: 'signup', code: 'C', invite: 'I' } }, { kind: 'signup', host, code: 'C', invite: 'I' }],
    ['signup without invite', 'x', true, { host, kind: { kind: 'signup', code: 'C', invite: null } }, { kind: 'signup', host, code: 'C', invite: null }],
    ['invite, fresh', 'https://h.example/i/abc', false, { host, kind: { kind: 'invite', code: 'abc' } }, { kind: 'needs_signup', host }],
    ['short link, logged in', ' h.example/abc ', true, { host, kind: { kind: 'short', code: 'abc' } }, { kind: 'already_member', host, text: 'h.example/abc' }],
    ['another failure', 'x', false, { reject: { code: 'network', server: null, detail: null } }, { kind: 'error', error: { code: 'network', server: null, detail: null } }],
  ];
  for (const [name, text, loggedIn, answer, want] of cases) it(`classifies ${name}`, async () => expect(await classifyLink(text, loggedIn, parse(answer))).toEqual(want));

  it('fills the home pin only for the home origin without a pin', () => {
    const h = { ...home.host, pin: null };
    expect(fillHomePin(h, home).pin).toBe('PIN1');
    expect(fillHomePin({ ...h, pin: 'OWN' }, home).pin).toBe('OWN');
    expect(fillHomePin({ ...h, origin: 'https://home.example' }, home).pin).toBeNull();
    expect(fillHomePin(h, null).pin).toBeNull();
    expect(fillHomePin(h, { ...home, host: { ...home.host, pin: null } }).pin).toBeNull();
  });

  it('builds invite links', () => {
    const cases: [Partial<HostRef>, string][] = [
      [{}, 'https://h.example/i/CODE'],
      [{ pin: 'P' }, 'https://h.example/i/CODE#pin=P'],
      [{ lan: '192.168.1.20:8443' }, 'https://h.example/i/CODE#lan=192.168.1.20:8443'],
      [{ pin: 'P', lan: '[fe80::1]:8443' }, 'https://h.example/i/CODE#pin=P&lan=[fe80::1]:8443'],
    ];
    for (const [over, link] of cases) expect(inviteLink({ ...host, ...over }, 'CODE')).toBe(link);
  });

  it('reads reset codes', () => {
    const cases: [string, string][] = [
      ['AB12-CD34 EF', 'https://h.example/signup#code=AB12CD34EF'],
      ['  ab-cd  ', 'https://h.example/signup#code=abcd'],
      ['x&pin=EVIL', 'https://h.example/signup#code=x%26pin%3DEVIL'],
      [' https://other.example/signup#code=Z ', 'https://other.example/signup#code=Z'],
    ];
    for (const [code, text] of cases) expect(resetLinkText(code, 'https://h.example')).toBe(text);
  });

  it('dates the other device', () => {
    expect(deviceDate(1_700_000_000, 'en')).toBe('14 November 2023');
    expect(deviceDate(1_700_000_000, 'fr')).toBe('14 novembre 2023');
    for (const bad of [0, -5, NaN, '1700000000', null]) expect(deviceDate(bad, 'en')).toBe('?');
  });

  it('keeps the newer profile', () => {
    const p = (pv: number) => ({ pv, display_name: `v${pv}` });
    expect(newerProfile(p(5), p(4)).pv).toBe(5);
    expect(newerProfile(p(5), p(5)).pv).toBe(5);
    expect(newerProfile(p(5), p(6)).pv).toBe(6);
    expect(newerProfile(null, p(1)).pv).toBe(1);
  });

  it('checks avatars before sending', () => {
    expect(checkAvatar({ type: 'image/png', size: AVATAR_MAX_BYTES })).toBe('ok');
    expect(checkAvatar({ type: 'image/webp', size: AVATAR_MAX_BYTES + 1 })).toBe('size');
    expect(checkAvatar({ type: 'image/gif', size: 10 })).toBe('type');
    expect(checkAvatar({ type: '', size: 10 })).toBe('type');
  });

  it('base64url matches Node', () => {
    for (const n of [0, 1, 2, 3, 4, 5, 6, 255, 256, 257, 1000]) {
      const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 97 + 13) & 255);
      expect(base64url(bytes), String(n)).toBe(Buffer.from(bytes).toString('base64url'));
    }
    const all = Uint8Array.from({ length: 256 }, (_, i) => i);
    expect(base64url(all)).toBe(Buffer.from(all).toString('base64url'));
  });
});
