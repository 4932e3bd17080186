// "You are sharing…" with its Stop button while a share is on, inside the
// stage when it is full screen (an overlay outside it would not show).
import { useEffect, useState } from 'react';
import { useStore } from '../../app/observable';
import { useT } from '../../i18n/useT';
import { video } from './runtime';

export function SharingPill({ inside = false }: { inside?: boolean }) {
  const t = useT();
  const screen = useStore(video.store, (s) => s.screen);
  const surface = useStore(video.store, (s) => s.screenSurface);
  const [full, setFull] = useState(document.fullscreenElement !== null);
  useEffect(() => {
    const on = () => setFull(document.fullscreenElement !== null);
    document.addEventListener('fullscreenchange', on);
    return () => document.removeEventListener('fullscreenchange', on);
  }, []);
  if (screen !== 'on' && screen !== 'stopping') return null;
  if (!inside && full) return null;
  return (
    <div className={`video-pill${inside ? ' video-pill-inside' : ''}`} role="status" data-testid="video-pill" data-surface={surface ?? undefined}>
      <span className="video-pill-dot" aria-hidden="true" />
      <span>{t(surface === 'window' ? 'video.pill.window' : 'video.pill.screen')}</span>
      <button type="button" className="button button-danger button-sm" aria-label={t('video.pill.stop_label')} disabled={screen === 'stopping'} data-testid="video-pill-stop" onClick={() => void video.stopScreen()}>
        {t('video.pill.stop')}
      </button>
    </div>
  );
}
