import { useRef, useState, type ReactNode } from 'react';
import { copyText } from '../../app/clipboard';
import { useT } from '../../i18n/useT';

// A block longer than this starts collapsed.
export const COLLAPSED_CODE_LINES = 24;
const COPY_STATUS_MS = 1800;

export function codeLineCount(text: string): number {
  const body = text.endsWith('\n') ? text.slice(0, -1) : text;
  let n = 1;
  for (let i = body.indexOf('\n'); i >= 0; i = body.indexOf('\n', i + 1)) n++;
  return n;
}

// The block's text as copied: without the line break that ends every block.
export const copiedText = (text: string) => (text.endsWith('\n') ? text.slice(0, -1) : text);

export function CodeBlock({ text, children }: { text: string; children: ReactNode }) {
  const t = useT();
  const long = codeLineCount(text) > COLLAPSED_CODE_LINES;
  const [expanded, setExpanded] = useState(false);
  const [status, setStatus] = useState<'copied' | 'failed' | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const copy = async () => {
    const ok = await copyText(copiedText(text));
    setStatus(ok ? 'copied' : 'failed');
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setStatus(null), COPY_STATUS_MS);
  };
  const collapsed = long && !expanded;
  return (
    <div className={['code-block', collapsed ? 'collapsed' : ''].filter(Boolean).join(' ')} data-testid="code-block">
      <button type="button" className="code-copy button button-quiet button-sm" aria-label={t('markdown.code.copy_label')} onClick={() => void copy()}>
        {status === 'copied' ? t('markdown.code.copied') : status === 'failed' ? t('markdown.code.failed') : t('markdown.code.copy')}
      </button>
      <pre>{children}</pre>
      {long ? (
        <button type="button" className="code-toggle button button-quiet button-sm" aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
          {expanded ? t('markdown.less') : t('markdown.more')}
        </button>
      ) : null}
    </div>
  );
}
