import { useEffect, useState } from 'react';
import { useStore } from './observable';
import { appStore } from './store';
import { prefsStore } from '../bridge/prefs';
import { loadStatus } from '../bridge/status';
import { recordErrorKey, sharedErrorKey } from '../bridge/core';
import { useLanguage, useT } from '../i18n/useT';
import { SlotHost } from './SlotHost';
import { PageHeader } from './PageHeader';
import { Button } from '../ui/controls';
import { Toaster } from '../ui/toasts';
import { refreshInert } from '../ui/layers';
import { SettingsWindow } from '../features/settings/Window';
import { ContextMenuHost } from '../ui/ContextMenu';
import { TitleBar } from '../features/shell/TitleBar';
import { DeepLinkHandler } from '../features/shell/DeepLinks';
import { ConnectionCard } from '../features/connection/Card';


function Splash() {
  const t = useT();
  return (
    <div className="splash" data-testid="splash" role="status">
      <div className="splash-mark" aria-hidden="true" />
      <p>{t('app.boot.loading')}</p>
    </div>
  );
}

function ErrorPage() {
  const t = useT();
  const error = useStore(appStore, (s) => s.bootError);
  const [busy, setBusy] = useState(false);
  const key = error ? sharedErrorKey(error) : 'errors.generic';
  useEffect(() => recordErrorKey(key), [key]);
  return (
    <div className="boot-error" data-testid="boot-error">
      <PageHeader />
      <section className="card boot-error-card">
        <h1 className="card-title">{t('app.boot.error.title')}</h1>
        <p data-testid="boot-error-text" data-key={key}>
          {t(key)}
        </p>
        <Button
          block
          disabled={busy}
          onClick={async () => {
            setBusy(true);
            try {
              await loadStatus();
            } finally {
              setBusy(false);
            }
          }}
        >
          {t('app.boot.retry')}
        </Button>
      </section>
      <ConnectionCard />
    </div>
  );
}

function Layout() {
  const t = useT();
  const collapsed = useStore(prefsStore, (p) => p.membersCollapsed);
  useEffect(() => refreshInert(), []);
  return (
    <div className="layout" data-layer-scope="base" data-members={collapsed ? 'collapsed' : 'shown'} data-testid="layout">
      <nav className="rail">
        <SlotHost name="rail" />
      </nav>
      <div className="sidebar">
        <div className="sidebar-slot">
          <SlotHost name="sidebar" />
        </div>
        <div className="userbar">
          <SlotHost name="userBar" />
        </div>
      </div>
      <main className="main" aria-label={t('app.layout.main')}>
        <SlotHost name="main" />
      </main>
      <aside className="members">
        <SlotHost name="members" />
      </aside>
    </div>
  );
}

function AppShell() {
  const showLayout = useStore(appStore, (s) => s.boot === 'ready' && s.profile.state === 'logged_in');
  const settingsOpen = useStore(appStore, (s) => s.settingsPanel !== null);
  return (
    <>
      {showLayout ? <Layout /> : null}
      <div className="overlays" data-layer-scope="base">
        <SlotHost name="overlays" />
      </div>
      {settingsOpen ? <SettingsWindow /> : null}
      <ContextMenuHost />
      <Toaster />
    </>
  );
}

export function Root() {
  const lang = useLanguage();
  const boot = useStore(appStore, (s) => s.boot);
  const [mounted, setMounted] = useState(false);
  useEffect(() => {
    setMounted(true);
    // for the start-up measurements
    performance.mark('app-ready');
  }, []);
  return (
    <div className="app-root" data-lang={lang} data-boot={boot} data-testid={mounted ? 'app-ready' : undefined}>
      <TitleBar />
      <div className="app-body">
        {boot === 'loading' ? <Splash /> : null}
        {boot === 'error' ? <ErrorPage /> : null}
        <AppShell />
        <DeepLinkHandler />
      </div>
    </div>
  );
}
