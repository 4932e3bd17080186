import { beforeEach, describe, expect, it } from 'vitest';
import { classifyDeepLink, DeepLinks, type DeepLinkAction, type DeepLinkDeps } from './deepLinks';
import { pressAction } from './TitleBar';
import { authStore } from '../accounts/shared';
import type { ParsedLink } from '../accounts/links';
import type { HostRef } from '../../bridge/types';

const host: HostRef = { origin: 'https://h.example', host: 'h.example', port: null, pin: 'PIN', lan: '192.168.1.20:8443' };
const bare: HostRef = { origin: 'https://h.example', host: 'h.example', port: null, pin: null, lan: null };
const signup = (invite: string | null, h = host): ParsedLink => ({ host: h, kind: { kind: 'signup', code: 'REG', invite } });
const invite = (h = host): ParsedLink => ({ host: h, kind: { kind: 'invite', code: 'INV' } });
const short: ParsedLink = { host: bare, kind: { kind: 'short', code: 'abc' } };

describe('deep-link classification', () => {
  const others = ['bound_logged_out', 'damaged', 'older_copy', 'replaced', 'whatever'];
  const rows: [string, ParsedLink, DeepLinkAction][] = [
    ['logged_in', signup('INV'), { kind: 'has-account', invite: 'https://h.example/i/INV#pin=PIN&lan=192.168.1.20:8443' }],
    ['logged_in', signup(null), { kind: 'has-account', invite: null }],
    ['logged_in', signup('INV', bare), { kind: 'has-account', invite: 'https://h.example/i/INV' }],
    ['logged_in', invite(), { kind: 'join', text: 'https://h.example/i/INV#pin=PIN&lan=192.168.1.20:8443' }],
    ['logged_in', invite({ ...host, lan: null }), { kind: 'join', text: 'https://h.example/i/INV#pin=PIN' }],
    ['logged_in', short, { kind: 'join', text: 'h.example/abc' }],
    ['fresh', signup('INV'), { kind: 'auth', route: { kind: 'signup', host, code: 'REG', invite: 'INV' } }],
    ['fresh', invite(), { kind: 'auth', route: { kind: 'needs_signup', host } }],
    ['fresh', short, { kind: 'auth', route: { kind: 'needs_signup', host: bare } }],
    ...others.flatMap((s) => [signup('INV'), invite(), short].map((p): [string, ParsedLink, DeepLinkAction] => [s, p, { kind: 'later' }])),
  ];
  it.each(rows)('%s with %o', (state, parsed, want) => {
    expect(classifyDeepLink(state, parsed, '  h.example/abc \n')).toEqual(want);
  });
});

describe('deep-link handling', () => {
  let state: { ready: boolean; profile: string };
  let shell: (string | null)[];
  let joined: string[];
  let invalid: number;
  let parsed: string[];
  let answers: Record<string, ParsedLink>;
  let links: DeepLinks;

  beforeEach(() => {
    authStore.set({ waiting: null, authRoute: null, hasAccount: null });
    state = { ready: false, profile: 'fresh' };
    shell = [];
    joined = [];
    invalid = 0;
    parsed = [];
    answers = { one: invite(), two: { host, kind: { kind: 'invite', code: 'TWO' } }, up: signup('INV') };
    const deps: DeepLinkDeps = {
      take: async () => shell.shift() ?? null,
      parse: async (text) => {
        parsed.push(text);
        const a = answers[text];
        if (!a) throw { code: 'link_invalid', server: null, detail: null };
        return a;
      },
      state: () => state,
      join: (t) => joined.push(t),
      invalid: () => (invalid += 1),
    };
    links = new DeepLinks(deps);
  });

  it('waits through loading and other states, a newer link replacing it, and runs once logged in', async () => {
    shell.push('one');
    await links.take();
    expect(authStore.get().waiting).toBe('one');
    shell.push('two');
    await links.take();
    state = { ready: true, profile: 'bound_logged_out' };
    await links.handle();
    state = { ready: true, profile: 'damaged' };
    await links.handle();
    expect(parsed).toEqual([]);
    expect(authStore.get().waiting).toBe('two');
    state = { ready: true, profile: 'logged_in' };
    await links.handle();
    expect(joined).toEqual(['https://h.example/i/TWO#pin=PIN&lan=192.168.1.20:8443']);
    expect(authStore.get().waiting).toBeNull();
    // handled once only
    await links.handle();
    expect(parsed).toEqual(['two']);
  });

  it('an empty answer from the shell leaves the waiting link', async () => {
    shell.push('one', null);
    await links.take();
    await links.take();
    expect(authStore.get().waiting).toBe('one');
  });

  it('a link that does not parse is dropped with the warning', async () => {
    state = { ready: true, profile: 'logged_in' };
    shell.push('x'.repeat(1_000_000));
    await links.take();
    expect(invalid).toBe(1);
    expect(joined).toEqual([]);
    expect(authStore.get().waiting).toBeNull();
  });

  it('on a fresh profile hands the route to the sign-in page; logged in, a sign-up link opens the dialog', async () => {
    state = { ready: true, profile: 'fresh' };
    shell.push('up');
    await links.take();
    expect(authStore.get().authRoute).toEqual({ kind: 'signup', host, code: 'REG', invite: 'INV' });
    state = { ready: true, profile: 'logged_in' };
    shell.push('up');
    await links.take();
    expect(authStore.get().hasAccount).toEqual({ inviteText: 'https://h.example/i/INV#pin=PIN&lan=192.168.1.20:8443' });
  });

  it('a profile that changes while the link is parsed puts it back to wait', async () => {
    state = { ready: true, profile: 'logged_in' };
    const slow = new DeepLinks({
      take: async () => 'one',
      parse: async () => {
        state = { ready: true, profile: 'bound_logged_out' };
        return invite();
      },
      state: () => state,
      join: (t) => joined.push(t),
      invalid: () => (invalid += 1),
    });
    await slow.take();
    expect(joined).toEqual([]);
    expect(authStore.get().waiting).toBe('one');
  });
});

describe('title bar presses', () => {
  const el = (html: string) => {
    const host = document.createElement('header');
    host.innerHTML = html;
    return host.firstElementChild!;
  };
  it.each([
    ['a press on the drag region', 0, 1, '<div class="titlebar-drag"></div>', 'start_drag'],
    ['a double click on the drag region', 0, 2, '<div class="titlebar-drag"></div>', 'toggle_maximize'],
    ['a right click on the drag region', 2, 1, '<div class="titlebar-drag"></div>', 'system_menu'],
    ['a middle press', 1, 1, '<div></div>', null],
    ['a double click on the streamer chip', 0, 2, '<span data-no-drag>live</span>', null],
    ['a press inside a button', 0, 1, '<button><svg></svg></button>', null],
    ['a right click on a link', 2, 1, '<a href="#">x</a>', null],
    ['a press on an input', 0, 1, '<input>', null],
  ])('%s', (_name, button, detail, html, want) => {
    const target = el(html);
    expect(pressAction({ button, detail, target: target.querySelector('svg') ?? target })).toBe(want);
  });
});
