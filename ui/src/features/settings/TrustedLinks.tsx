import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { trustedSitesClear, trustedSitesList, trustedSitesRemove } from '../../bridge/ipc';
import { useT } from '../../i18n/useT';
import { Button } from '../../ui/controls';
import { showToast } from '../../ui/toasts';

type Listed = { kind: 'loading' } | { kind: 'unavailable' } | { kind: 'list'; sites: readonly string[] };

// Where the focus goes after a removal: the button now at the removed row's
// place, else the last one, else the heading (-1).
export function focusAfterRemoval(removedAt: number, left: number): number {
  if (left === 0) return -1;
  return Math.min(removedAt, left - 1);
}

export function TrustedLinksSection() {
  const t = useT();
  const [listed, setListed] = useState<Listed>({ kind: 'loading' });
  const [busy, setBusy] = useState(false);
  const heading = useRef<HTMLHeadingElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const focusAt = useRef<number | null>(null);

  useEffect(() => {
    let live = true;
    void trustedSitesList().then((sites) => {
      if (live) setListed(sites === null ? { kind: 'unavailable' } : { kind: 'list', sites });
    });
    return () => {
      live = false;
    };
  }, []);

  useLayoutEffect(() => {
    const at = focusAt.current;
    if (at === null) return;
    focusAt.current = null;
    const buttons = list.current?.querySelectorAll<HTMLButtonElement>('button') ?? [];
    if (at < 0 || !buttons[at]) heading.current?.focus();
    else buttons[at]!.focus();
  });

  const sites = listed.kind === 'list' ? listed.sites : [];

  const remove = async (site: string, at: number) => {
    setBusy(true);
    const next = await trustedSitesRemove(site);
    setBusy(false);
    if (next === null) {
      showToast('trustedlinks.failed', { tone: 'danger' });
      return;
    }
    focusAt.current = focusAfterRemoval(at, next.length);
    setListed({ kind: 'list', sites: next });
    showToast('trustedlinks.removed_toast', { tone: 'ok', params: { site } });
  };

  const clear = async () => {
    setBusy(true);
    const next = await trustedSitesClear();
    setBusy(false);
    if (next === null) {
      showToast('trustedlinks.failed', { tone: 'danger' });
      return;
    }
    focusAt.current = -1;
    setListed({ kind: 'list', sites: next });
    showToast('trustedlinks.cleared_toast', { tone: 'ok' });
  };

  return (
    <div className="settings-sections" data-testid="trustedlinks-section">
      <h2 ref={heading} tabIndex={-1} data-testid="trustedlinks-heading">
        {t('trustedlinks.title')}
      </h2>
      <p className="field-hint">{t('trustedlinks.intro')}</p>
      {listed.kind === 'unavailable' ? <p data-testid="trustedlinks-unavailable">{t('trustedlinks.unavailable')}</p> : null}
      {listed.kind === 'list' && sites.length === 0 ? <p data-testid="trustedlinks-empty">{t('trustedlinks.empty')}</p> : null}
      {sites.length > 0 ? (
        <ul ref={list} className="trusted-list" aria-label={t('trustedlinks.list_label')} data-testid="trustedlinks-list">
          {sites.map((site, i) => (
            <li key={site} className="trusted-row">
              <span dir="ltr" className="trusted-host">
                {site}
              </span>
              <Button variant="secondary" size="sm" disabled={busy} aria-label={t('trustedlinks.remove_aria', { site })} onClick={() => void remove(site, i)}>
                {t('trustedlinks.remove')}
              </Button>
            </li>
          ))}
        </ul>
      ) : null}
      {sites.length > 1 ? (
        <Button variant="quiet" size="sm" disabled={busy} data-testid="trustedlinks-clear" onClick={() => void clear()}>
          {t('trustedlinks.clear')}
        </Button>
      ) : null}
      <p className="field-hint">{t('trustedlinks.hint')}</p>
    </div>
  );
}
