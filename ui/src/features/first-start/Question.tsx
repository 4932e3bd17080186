import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { useStore } from '../../app/observable';
import { appStore } from '../../app/store';
import { useT } from '../../i18n/useT';
import { Button } from '../../ui/controls';
import { layerRoot, onLayersChange, openLayers, useLayer } from '../../ui/layers';
import { titlebarHeight } from '../../ui/placement';
import { answer, askStatus, later, markShown, werStore } from './question';
import { werPlacement } from './placement';

export const IDLE_MS = 30_000;
export const LAYER_NAME = 'first-start-wer';

// Other layers that hold the question back: anything but toasts, tooltips and itself.
const blockingLayer = () => openLayers().some((l) => l.kind !== 'toast' && l.kind !== 'tooltip' && l.name !== LAYER_NAME);

function Card() {
  const t = useT();
  const state = useStore(werStore, (w) => w.state);
  const saving = state === 'saving';
  const layer = useLayer({ kind: 'popover', name: LAYER_NAME, open: true, onEscape: saving ? null : later });
  const [el, setEl] = useState<HTMLElement | null>(null);
  const [announced] = useState(() => t('firstStart.wer.announce'));
  const layerSetEl = layer.setEl;
  const ref = useCallback(
    (n: HTMLElement | null) => {
      setEl(n);
      layerSetEl(n);
    },
    [layerSetEl],
  );

  useLayoutEffect(() => {
    if (!el) return;
    const place = () => {
      const m = document.querySelector('.layout .main')?.getBoundingClientRect() ?? null;
      const p = werPlacement(m ? { left: m.left, top: m.top, width: m.width } : null, window.innerWidth, titlebarHeight());
      el.style.top = `${p.top}px`;
      el.style.right = `${p.right}px`;
      el.style.width = `${p.width}px`;
    };
    place();
    window.addEventListener('resize', place);
    return () => window.removeEventListener('resize', place);
  }, [el]);

  return createPortal(
    <section
      ref={ref}
      className="wer-card"
      role="dialog"
      aria-modal="false"
      aria-labelledby="wer-title"
      data-testid="first-start-wer"
      style={{ zIndex: layer.z }}
    >
      <p className="sr-only" role="status">
        {announced}
      </p>
      <h2 id="wer-title" className="card-title">
        {t('firstStart.wer.title')}
      </h2>
      <p>{t('firstStart.wer.body')}</p>
      {state === 'error' ? (
        <p className="field-error" role="alert" data-testid="wer-error">
          {t('firstStart.wer.error')}
        </p>
      ) : null}
      <div className="wer-actions">
        <Button size="sm" disabled={saving} onClick={() => void answer(true)} data-testid="wer-exclude">
          {t('firstStart.wer.exclude')}
        </Button>
        <Button size="sm" variant="secondary" disabled={saving} onClick={() => void answer(false)} data-testid="wer-keep">
          {t('firstStart.wer.keep')}
        </Button>
        <Button size="sm" variant="quiet" disabled={saving} onClick={later} data-testid="wer-later">
          {t('firstStart.wer.later')}
        </Button>
      </div>
    </section>,
    layerRoot(),
  );
}

export function WerQuestion() {
  const boot = useStore(appStore, (s) => s.boot);
  const answered = useStore(appStore, (s) => s.werAnswered);
  const loggedIn = useStore(appStore, (s) => s.profile.state === 'logged_in');
  const invite = useStore(appStore, (s) => s.pendingInvite !== null);
  const { state, shown } = useStore(werStore);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const applies = boot === 'ready' && !answered && loggedIn;

  useEffect(() => {
    if (applies) void askStatus();
  }, [applies]);

  // 30 s without a press and with no other layer open; each press, and each
  // closing of a layer, starts the count again
  const waiting = applies && state === 'asking' && !shown && !invite;
  useEffect(() => {
    if (!waiting) return;
    const restart = () => {
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
      if (blockingLayer()) return;
      timer.current = setTimeout(() => {
        if (!blockingLayer()) markShown();
      }, IDLE_MS);
    };
    let blocked = blockingLayer();
    const layers = () => {
      const now = blockingLayer();
      if (now !== blocked) restart();
      blocked = now;
    };
    restart();
    window.addEventListener('keydown', restart, true);
    window.addEventListener('pointerdown', restart, true);
    const off = onLayersChange(layers);
    return () => {
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
      window.removeEventListener('keydown', restart, true);
      window.removeEventListener('pointerdown', restart, true);
      off();
    };
  }, [waiting]);

  const visible = applies && shown && (state === 'asking' || state === 'saving' || state === 'error');
  return visible ? <Card /> : null;
}
