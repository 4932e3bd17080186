import { useCallback, useEffect, useState } from 'react';
import { useStore } from '../../app/observable';
import { appStore } from '../../app/store';
import { copyText } from '../../app/clipboard';
import { lastErrorKey } from '../../bridge/core';
import { useLanguage, useT } from '../../i18n/useT';
import { Button } from '../../ui/controls';
import { useStreamer } from '../accounts/shared';
import { callCheck } from '../connection/Card';
import { browserPlatform, buildDiagnostics } from './diagnostics';

// The copy waits this long for the instance's time, then copies without it.
export const COPY_CHECK_MS = 3000;

// The libraries packed into the pages, with their licences.
export const THIRD_PARTY: readonly (readonly [string, string])[] = [
  ['React', 'MIT'],
  ['lucide', 'ISC'],
  ['react-markdown', 'MIT'],
  ['remark-gfm', 'MIT'],
  ['rehype-highlight', 'MIT'],
  ['highlight.js', 'BSD-3-Clause'],
  ['react-virtuoso', 'MIT'],
  ['LiveKit client', 'Apache-2.0'],
  ['Emojibase', 'MIT'],
  ['RNNoise', 'BSD-3-Clause'],
  ['rnnoise-wasm', 'Apache-2.0'],
  ['Inter', 'OFL-1.1'],
];

type CopyState = 'idle' | 'busy' | 'copied' | 'failed';

async function instanceMs(): Promise<number | undefined> {
  const seen = await Promise.race([callCheck(), new Promise<null>((r) => setTimeout(() => r(null), COPY_CHECK_MS))]);
  return seen?.kind === 'answer' && seen.answer.kind === 'ok' && seen.answer.elapsedMs !== null ? seen.answer.elapsedMs : undefined;
}

export function useDiagnostics(extra: { voicePath?: string; pingMs?: number; lastError?: string | null } = {}) {
  const lang = useLanguage();
  const make = useCallback(
    async (instance?: number) => {
      const s = appStore.get();
      return buildDiagnostics({
        appInfo: s.appInfo,
        platform: await browserPlatform(),
        uiLanguage: lang,
        profileState: s.profile.state,
        ...(extra.voicePath !== undefined ? { voicePath: extra.voicePath } : {}),
        ...(extra.pingMs !== undefined ? { pingMs: extra.pingMs } : {}),
        ...(instance !== undefined ? { instanceMs: instance } : {}),
        lastError: extra.lastError ?? lastErrorKey(),
        now: new Date(),
      });
    },
    [lang, extra.voicePath, extra.pingMs, extra.lastError],
  );
  return make;
}

export function DiagnosticsBlock(props: { voicePath?: string; pingMs?: number; lastError?: string | null }) {
  const t = useT();
  const streamer = useStreamer();
  const make = useDiagnostics(props);
  const [text, setText] = useState('');
  const [copy, setCopy] = useState<CopyState>('idle');
  useEffect(() => {
    let live = true;
    void make().then((x) => live && setText(x));
    return () => {
      live = false;
    };
  }, [make]);
  const onCopy = async () => {
    setCopy('busy');
    const next = await make(await instanceMs());
    setText(next);
    setCopy((await copyText(next)) ? 'copied' : 'failed');
  };
  return (
    <section className="settings-group-box" data-testid="diagnostics">
      <h3>{t('about.diagnostics.title')}</h3>
      <p className="field-hint">{t('about.diagnostics.body')}</p>
      <div className="settings-actions">
        <Button variant="secondary" size="sm" disabled={copy === 'busy'} onClick={() => void onCopy()} data-testid="diagnostics-copy">
          {t('about.diagnostics.copy')}
        </Button>
        <span role="status" data-testid="diagnostics-status" data-state={copy}>
          {copy === 'copied' ? t('about.diagnostics.copied') : copy === 'failed' ? t('about.diagnostics.failed') : ''}
        </span>
      </div>
      {streamer ? (
        <p className="field-hint" data-testid="diagnostics-masked">
          {t('about.diagnostics.masked')}
        </p>
      ) : (
        <pre className="diagnostics-text selectable" data-testid="diagnostics-text">
          {text}
        </pre>
      )}
    </section>
  );
}

export function AboutSection() {
  const t = useT();
  const version = useStore(appStore, (s) => s.version ?? s.appInfo?.version ?? null);
  return (
    <div className="settings-sections" data-testid="about-section">
      <h2>{t('about.settings.title')}</h2>
      <p data-testid="about-version">{version ? t('about.version', { version }) : t('about.version_unknown')}</p>
      <section className="settings-group-box">
        <h3>{t('about.source.title')}</h3>
        <p>{t('about.source.body')}</p>
      </section>
      <section className="settings-group-box">
        <h3>{t('about.license.title')}</h3>
        <p>{t('about.license.body')}</p>
      </section>
      <DiagnosticsBlock />
      <section className="settings-group-box">
        <h3>{t('about.third_party')}</h3>
        <ul className="third-party" data-testid="third-party">
          {THIRD_PARTY.map(([name, licence]) => (
            <li key={name}>
              <span>{name}</span> <span className="field-hint">{licence}</span>
            </li>
          ))}
        </ul>
      </section>
    </div>
  );
}
