import { useEffect, useId, useRef, useState } from 'react';
import { useStore } from '../../app/observable';
import { prefsStore, updatePrefs, type Theme } from '../../bridge/prefs';
import { ZOOM_MAX, ZOOM_MIN, ZOOM_STEP, clampZoom } from '../../bridge/ipc';
import { useT } from '../../i18n/useT';
import { Button } from '../../ui/controls';
import { RadioGroup } from './radio';

export const THEMES: readonly Theme[] = ['indigo', 'teal', 'orange', 'green', 'pink'];
export const ZOOM_DEFAULT = 100;

// The filled part of the zoom track, in percent to a tenth.
export function zoomFill(value: number): number {
  return Math.round(((value - ZOOM_MIN) / (ZOOM_MAX - ZOOM_MIN)) * 1000) / 10;
}

function Zoom() {
  const t = useT();
  const stored = useStore(prefsStore, (p) => p.zoomPct);
  const [shown, setShown] = useState(stored);
  const input = useRef<HTMLInputElement>(null);
  const hintId = useId();
  const ticksId = useId();
  // the keyboard and Ctrl with the wheel move the stored value
  useEffect(() => setShown(stored), [stored]);
  // the native change comes on release (or a key), once per gesture: only it stores
  useEffect(() => {
    const el = input.current;
    if (!el) return;
    const commit = () => {
      const v = clampZoom(Number(el.value));
      setShown(v);
      if (v !== prefsStore.get().zoomPct) updatePrefs({ zoomPct: v });
    };
    el.addEventListener('change', commit);
    return () => el.removeEventListener('change', commit);
  }, []);
  const ticks: number[] = [];
  for (let v = ZOOM_MIN; v <= ZOOM_MAX; v += ZOOM_STEP) ticks.push(v);
  return (
    <section className="settings-group-box" data-testid="zoom">
      <h3>{t('appearance.zoom.heading')}</h3>
      <p className="field-hint" id={hintId}>
        {t('appearance.zoom.hint')}
      </p>
      <div className="zoom-row">
        <input
          ref={input}
          type="range"
          min={ZOOM_MIN}
          max={ZOOM_MAX}
          step={ZOOM_STEP}
          list={ticksId}
          value={shown}
          aria-label={t('appearance.zoom.label')}
          aria-describedby={hintId}
          aria-valuetext={t('appearance.zoom.value', { pct: shown })}
          className="range"
          style={{ '--fill': `${zoomFill(shown)}%` } as React.CSSProperties}
          data-testid="zoom-slider"
          onChange={(e) => setShown(Number(e.currentTarget.value))}
        />
        <datalist id={ticksId}>
          {ticks.map((v) => (
            <option key={v} value={v} />
          ))}
        </datalist>
        <output className="zoom-value" data-testid="zoom-value">
          {t('appearance.zoom.value', { pct: shown })}
        </output>
        <Button
          variant="secondary"
          size="sm"
          disabled={stored === ZOOM_DEFAULT && shown === ZOOM_DEFAULT}
          data-testid="zoom-reset"
          onClick={() => {
            setShown(ZOOM_DEFAULT);
            updatePrefs({ zoomPct: ZOOM_DEFAULT });
          }}
        >
          {t('appearance.zoom.reset')}
        </Button>
      </div>
    </section>
  );
}

export function AppearanceSection() {
  const t = useT();
  const theme = useStore(prefsStore, (p) => p.theme);
  const hintId = useId();
  return (
    <div className="settings-sections" data-testid="appearance-section">
      <h2>{t('appearance.title')}</h2>
      <p className="field-hint">{t('appearance.intro')}</p>
      <section className="settings-group-box">
        <h3>{t('appearance.theme.heading')}</h3>
        <p className="field-hint" id={hintId}>
          {t('appearance.theme.hint')}
        </p>
        <RadioGroup
          label={t('appearance.theme.heading')}
          describedBy={hintId}
          className="swatches"
          testId="theme-swatches"
          value={theme}
          choices={THEMES.map((id, i) => ({
            id,
            label: t(`appearance.theme.${id}`),
            ...(i === 0 ? { extraLabel: t('appearance.theme.default') } : {}),
            render: () => <span className="swatch" data-swatch={id} aria-hidden="true" />,
          }))}
          onChoose={(id) => updatePrefs({ theme: id })}
        />
        <div className="appearance-preview" aria-hidden="true" data-testid="appearance-preview">
          <span className="preview-label">{t('appearance.preview.label')}</span>
          <p>
            <span className="mention-chip">{t('appearance.preview.mention')}</span> {t('appearance.preview.text')}
          </p>
          <span className="preview-link">{t('appearance.preview.link')}</span> <span className="button button-primary button-sm">{t('appearance.preview.button')}</span>
        </div>
      </section>
      <Zoom />
    </div>
  );
}
