import { useId } from 'react';
import { useStore } from '../../app/observable';
import { prefsStore, updatePrefs, type Prefs } from '../../bridge/prefs';
import { useT } from '../../i18n/useT';
import { RadioGroup } from './radio';

type Pref = 'readFont' | 'readSpacing' | 'messageWidth';

interface GroupSpec {
  pref: Pref;
  name: 'font' | 'spacing' | 'width';
  choices: readonly string[];
  hint: (id: string) => string | null;
}

export const READING_GROUPS: readonly GroupSpec[] = [
  { pref: 'readFont', name: 'font', choices: ['default', 'segoe', 'verdana', 'tahoma', 'comic'], hint: (id) => (id === 'default' ? 'accessibility.font.default_hint' : null) },
  { pref: 'readSpacing', name: 'spacing', choices: ['normal', 'relaxed', 'loose'], hint: (id) => `accessibility.spacing.${id}_hint` },
  { pref: 'messageWidth', name: 'width', choices: ['full', 'comfortable'], hint: (id) => `accessibility.width.${id}_hint` },
];

function Group({ spec }: { spec: GroupSpec }) {
  const t = useT();
  const value = useStore(prefsStore, (p) => p[spec.pref]) as string;
  const hintId = useId();
  return (
    <section className="settings-group-box" data-testid={`reading-${spec.name}`}>
      <h3>{t(`accessibility.${spec.name}.heading`)}</h3>
      <p className="field-hint" id={hintId}>
        {t(`accessibility.${spec.name}.hint`)}
      </p>
      <RadioGroup
        label={t(`accessibility.${spec.name}.heading`)}
        describedBy={hintId}
        value={value}
        choices={spec.choices.map((id) => {
          const h = spec.hint(id);
          return { id, label: t(`accessibility.${spec.name}.${id}`), ...(h ? { hint: t(h) } : {}) };
        })}
        onChoose={(id) => updatePrefs({ [spec.pref]: id } as Partial<Prefs>)}
      />
    </section>
  );
}

export function AccessibilitySection() {
  const t = useT();
  const hint = useId();
  const scope = useId();
  return (
    <div className="settings-sections" data-testid="accessibility-section">
      <h2>{t('accessibility.title')}</h2>
      <div role="group" aria-labelledby={`${hint}-h`} aria-describedby={`${hint} ${scope}`} className="settings-sections">
        <h3 id={`${hint}-h`}>{t('accessibility.reading.heading')}</h3>
        <p className="field-hint" id={hint}>
          {t('accessibility.reading.hint')}
        </p>
        <p className="field-hint" id={scope}>
          {t('accessibility.reading.scope')}
        </p>
        <div className="reading-preview" data-testid="reading-preview">
          <span className="preview-label">{t('accessibility.preview.label')}</span>
          <p>{t('accessibility.preview.text')}</p>
        </div>
        {READING_GROUPS.map((g, i) => (
          <div key={g.pref}>
            {i > 0 ? <hr className="settings-rule" /> : null}
            <Group spec={g} />
          </div>
        ))}
      </div>
    </div>
  );
}
