import { useEffect, useMemo, useState } from 'react';
import { useStore } from '../../app/observable';
import { appStore } from '../../app/store';
import { coreCall } from '../../bridge/core';
import { useT } from '../../i18n/useT';
import { Button } from '../../ui/controls';
import { guildStore, isDown } from '../guilds/store';
import { bannerView, bareOrigin, downHosts, type BannerView } from './banner';
import { RetryScheduler } from './retry';

const RECOMPUTE_MS = 1000;

const retryNow = (host: string) => {
  coreCall({ op: 'host.retry_now', host }).catch(() => {});
};

function bannerText(t: ReturnType<typeof useT>, v: BannerView): string {
  const name = bareOrigin(v.host);
  let text = v.certError ? t(`errors.${v.certError}`) : v.tooOld ? t('guilds.host.too_old') : t(`connection.banner.${v.kind}`, { name });
  if (v.others > 0) text += ` ${v.others === 1 ? t('connection.banner.others_one') : t('connection.banner.others_many', { count: v.others })}`;
  return text;
}

export function ConnectionBanner() {
  const t = useT();
  const hosts = useStore(guildStore, (s) => s.hosts);
  const origin = useStore(appStore, (s) => (typeof s.session?.origin === 'string' ? s.session.origin : null));
  const anyDown = Object.values(hosts).some(isDown);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!anyDown) return;
    setNow(Date.now());
    const id = setInterval(() => setNow(Date.now()), RECOMPUTE_MS);
    return () => clearInterval(id);
  }, [anyDown]);
  const scheduler = useMemo(() => new RetryScheduler({ now: () => Date.now(), down: () => downHosts(guildStore.get().hosts, null), retry: retryNow }), []);
  useEffect(() => {
    scheduler.start();
    return () => scheduler.stop();
  }, [scheduler]);
  const view = anyDown ? bannerView(hosts, origin, now) : null;
  if (!view) return null;
  const countdown = view.certError || view.tooOld ? null : view.retryInS === null ? t('connection.banner.retrying') : t('connection.banner.retry_in', { seconds: view.retryInS });
  return (
    <div className="connection-banner" role="status" aria-label={t('connection.banner.region')} data-testid="connection-banner" data-kind={view.kind}>
      <span data-testid="connection-banner-text">{bannerText(t, view)}</span>
      {countdown ? <span className="connection-countdown">{countdown}</span> : null}
      <Button size="sm" variant="secondary" onClick={() => downHosts(guildStore.get().hosts, view.host).forEach(retryNow)}>
        {t('connection.banner.retry_now')}
      </Button>
    </div>
  );
}
