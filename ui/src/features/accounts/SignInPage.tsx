// The full-window sign-in page shown while the profile is not logged in.
import { useEffect, useState } from 'react';
import { useT } from '../../i18n/useT';
import { useStore } from '../../app/observable';
import { appStore } from '../../app/store';
import { PageHeader } from '../../app/PageHeader';
import { authStore, Banner, takeAuthRoute, useStreamer } from './shared';
import { FirstRun, type Note } from './FirstRun';
import { SignupForm, type SignupTarget } from './SignupForm';
import { LoginForm } from './LoginForm';
import { ForgetButton, OtherProfileButton } from './ProfileActions';
import { fillHomePin } from './links';
import { MASKED_HANDLE, shownHandle, userName } from './handles';
import { ConnectionCard } from '../connection/Card';

type Route = 'first-run' | 'signup' | 'login';

function boundOf(profile: Record<string, unknown>): { handle: string; origin: string | null } {
  const origin = typeof profile.origin === 'string' ? profile.origin : null;
  return { handle: shownHandle(typeof profile.handle === 'string' ? profile.handle : '', origin), origin };
}

function StateCard({ testId, title, body, olderCopy = false }: { testId: string; title: string; body: string; olderCopy?: boolean }) {
  const t = useT();
  return (
    <section className="card auth-card" data-testid={testId} role="alert">
      <h1 className="card-title">{t(title)}</h1>
      <p>{t(body)}</p>
      <div className="auth-actions">
        <OtherProfileButton />
        <ForgetButton olderCopy={olderCopy} />
      </div>
    </section>
  );
}

export function SignInPage() {
  const t = useT();
  const boot = useStore(appStore, (s) => s.boot);
  const profile = useStore(appStore, (s) => s.profile);
  const home = useStore(appStore, (s) => s.home);
  const streamer = useStreamer();
  const authRoute = useStore(authStore, (s) => s.authRoute);
  const [route, setRoute] = useState<Route>('first-run');
  const [target, setTarget] = useState<SignupTarget | null>(null);
  const [targetId, setTargetId] = useState(0);
  const [note, setNote] = useState<Note>(null);

  const state = profile.state;

  // a link handed over by a deep link
  useEffect(() => {
    if (!authRoute || state !== 'fresh') return;
    const r = takeAuthRoute();
    if (!r) return;
    if (r.kind === 'signup') {
      setTarget({ host: fillHomePin(r.host, home), code: r.code, invite: r.invite });
      setTargetId((n) => n + 1);
      setRoute('signup');
    } else {
      setRoute('first-run');
      setNote(r.kind === 'needs_signup' ? 'needs_signup' : 'invalid');
    }
  }, [authRoute, state, home]);

  if (boot !== 'ready' || state === 'logged_in') return null;

  let view: string;
  let body: React.ReactNode;
  if (state === 'fresh') {
    view = route === 'signup' && !target ? 'first-run' : route;
    if (view === 'signup') {
      body = <SignupForm key={targetId} target={target!} onBack={() => setRoute('first-run')} />;
    } else if (view === 'login') {
      body = <LoginForm onBack={() => setRoute('first-run')} />;
    } else {
      body = (
        <FirstRun
          note={note}
          onClearNote={() => setNote(null)}
          onSignup={(tg) => {
            setTarget(tg);
            setTargetId((n) => n + 1);
            setRoute('signup');
          }}
          onLogin={() => setRoute('login')}
        />
      );
    }
  } else if (state === 'bound_logged_out') {
    view = 'login';
    const b = boundOf(profile);
    body = <LoginForm boundHandle={b.handle} boundOrigin={b.origin} />;
  } else if (state === 'damaged') {
    view = 'damaged';
    body = <StateCard testId="profile-damaged" title="accounts.state.damaged.title" body="accounts.state.damaged.body" />;
  } else if (state === 'older_copy') {
    view = 'older-copy';
    body = <StateCard testId="profile-older-copy" title="accounts.state.older-copy.title" body="accounts.state.older-copy.body" olderCopy />;
  } else if (state === 'replaced') {
    view = 'replaced';
    const b = boundOf(profile);
    body = (
      <div className="auth-stack" data-testid="profile-replaced">
        <Banner tone="danger" title={t('accounts.state.replaced.title')} testId="replaced-banner">
          <p data-readonly="true">{t('accounts.state.replaced.body', { handle: streamer ? MASKED_HANDLE : `@${userName(b.handle)}` })}</p>
          <p>{t('accounts.state.replaced.next')}</p>
        </Banner>
        <LoginForm boundHandle={b.handle} boundOrigin={b.origin} extraActions={<ForgetButton />} />
      </div>
    );
  } else {
    view = 'unknown';
    body = null;
  }

  return (
    <div className="page" data-testid="auth-screen" data-view={view}>
      <div className="page-column">
        <PageHeader />
        {body}
        <ConnectionCard compact hideUnconfigured />
      </div>
    </div>
  );
}
