// Links that reach the program from outside (the brindle:// scheme, the
// command line, a second start): taken from the shell, parsed by the core and
// routed by the profile's state.
import { authStore } from '../accounts/shared';
import { inviteLink, type LinkClass, type ParsedLink } from '../accounts/links';
import type { HostRef } from '../../bridge/types';

export type DeepLinkAction =
  | { kind: 'join'; text: string }
  | { kind: 'has-account'; invite: string | null }
  | { kind: 'auth'; route: LinkClass }
  | { kind: 'later' };

const str = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);

export function classifyDeepLink(profileState: string, parsed: ParsedLink, text: string): DeepLinkAction {
  const k = parsed.kind as { kind: string; code?: unknown; invite?: unknown };
  const host: HostRef = parsed.host;
  if (profileState === 'logged_in') {
    if (k.kind === 'signup') {
      const invite = str(k.invite);
      return { kind: 'has-account', invite: invite ? inviteLink(host, invite) : null };
    }
    if (k.kind === 'invite') return { kind: 'join', text: inviteLink(host, String(k.code ?? '')) };
    return { kind: 'join', text: text.trim() };
  }
  if (profileState === 'fresh') {
    if (k.kind === 'signup') return { kind: 'auth', route: { kind: 'signup', host, code: String(k.code ?? ''), invite: str(k.invite) } };
    return { kind: 'auth', route: { kind: 'needs_signup', host } };
  }
  return { kind: 'later' };
}

export interface DeepLinkDeps {
  take: () => Promise<string | null>;
  parse: (text: string) => Promise<ParsedLink>;
  // boot ready and the profile's state
  state: () => { ready: boolean; profile: string };
  join: (text: string) => void;
  invalid: () => void;
}

// The one waiting link lives in the account pages' side store, so that the
// sign-in page sees it too.
const waiting = () => authStore.get().waiting;
const setWaiting = (text: string | null) => authStore.set((s) => (s.waiting === text ? s : { ...s, waiting: text }));

export class DeepLinks {
  private running = false;

  constructor(private readonly deps: DeepLinkDeps) {}

  // Asks the shell for a link; a new one replaces the one waiting.
  async take(): Promise<void> {
    const text = await this.deps.take();
    if (text !== null) setWaiting(text);
    await this.handle();
  }

  // Runs when a link waits and the profile can take it; again on every change.
  async handle(): Promise<void> {
    if (this.running) return;
    const text = waiting();
    const { ready, profile } = this.deps.state();
    if (text === null || !ready || (profile !== 'logged_in' && profile !== 'fresh')) return;
    this.running = true;
    setWaiting(null);
    try {
      let parsed: ParsedLink;
      try {
        parsed = await this.deps.parse(text);
      } catch {
        this.deps.invalid();
        return;
      }
      const action = classifyDeepLink(this.deps.state().profile, parsed, text);
      switch (action.kind) {
        case 'join':
          this.deps.join(action.text);
          break;
        case 'has-account':
          authStore.set((s) => ({ ...s, hasAccount: { inviteText: action.invite } }));
          break;
        case 'auth':
          authStore.set((s) => ({ ...s, authRoute: action.route }));
          break;
        case 'later':
          // a newer link that came meanwhile wins
          if (waiting() === null) setWaiting(text);
          break;
      }
    } finally {
      this.running = false;
    }
    // a link that came while this one ran
    if (waiting() !== null && waiting() !== text) await this.handle();
  }
}
