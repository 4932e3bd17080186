import { useCallback, useEffect, useRef, useState } from 'react';
import { useStore } from '../../app/observable';
import { appStore } from '../../app/store';
import { coreCall } from '../../bridge/core';
import { shellInvoke } from '../../bridge/ipc';
import { useT } from '../../i18n/useT';
import { Button } from '../../ui/controls';
import { guildStore, isDown } from '../guilds/store';
import { cardWithSession, cardWithoutSession, PENDING_RETRY_MS, readCheckAnswer, runCheck, type CheckSeen, type Row } from './card';

// The card draws again this long after a run starts, to reveal the retry of a row still pending.
const REVEAL_MS = PENDING_RETRY_MS + 50;

export async function callCheck(): Promise<CheckSeen> {
  const invoke = shellInvoke();
  if (!invoke) return { kind: 'failed', reason: 'error.outside-app', detail: null };
  try {
    return readCheckAnswer(await invoke('check_instance', {}));
  } catch (e) {
    const detail = typeof e === 'string' ? e : e instanceof Error ? e.message : typeof e === 'object' && e !== null && typeof (e as { detail?: unknown }).detail === 'string' ? (e as { detail: string }).detail : null;
    return { kind: 'failed', reason: 'error.ipc', detail };
  }
}

const wait = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

function RowLine({ row, which }: { row: Row; which: 'instance' | 'host' }) {
  const t = useT();
  return (
    <li className="card-row" data-testid={`connection-${which}`} data-state={row.state} data-label={row.label} data-reason={row.reason}>
      <span className="status-dot" data-state={row.state} aria-hidden="true" />
      <span className="card-row-text">
        <span>{t(row.label, row.vars)}</span>
        {row.reason ? <span className="card-row-reason">{t(row.reason)}</span> : null}
        {row.detail ? (
          <span className="card-row-detail selectable" dir="ltr">
            {row.detail}
          </span>
        ) : null}
      </span>
    </li>
  );
}

export function ConnectionCard({ compact = false, hideUnconfigured = false }: { compact?: boolean; hideUnconfigured?: boolean }) {
  const t = useT();
  const origin = useStore(appStore, (s) => (s.session && typeof s.session.origin === 'string' ? s.session.origin : null));
  const hosts = useStore(guildStore, (s) => s.hosts);
  const [seen, setSeen] = useState<CheckSeen>({ kind: 'none' });
  const [checking, setChecking] = useState(false);
  const [startedAt, setStartedAt] = useState(() => Date.now());
  const [, redraw] = useState(0);
  const run = useRef(0);

  const start = useCallback(() => {
    const id = ++run.current;
    setStartedAt(Date.now());
    setChecking(true);
    setSeen({ kind: 'none' });
    void runCheck(callCheck, setSeen, wait, () => run.current !== id).finally(() => {
      if (run.current === id) setChecking(false);
    });
  }, []);

  useEffect(() => {
    start();
    return () => {
      // an unmounted card shows nothing more of its run
      run.current += 1;
    };
  }, [start]);

  const model = origin ? cardWithSession(origin, hosts, seen) : cardWithoutSession(seen);
  const pending = model.instance.state === 'pending' || model.host.state === 'pending';
  useEffect(() => {
    if (!pending) return;
    const id = setTimeout(() => redraw((n) => n + 1), Math.max(0, startedAt + REVEAL_MS - Date.now()));
    return () => clearTimeout(id);
  }, [pending, startedAt]);

  if (hideUnconfigured && !origin && seen.kind === 'answer' && seen.answer.kind === 'unconfigured') return null;
  const anyError = model.instance.state === 'error' || model.host.state === 'error';
  const showRetry = anyError || (pending && Date.now() - startedAt >= PENDING_RETRY_MS);
  const summary = model.summary;

  return (
    <section className={`card connection-card${compact ? ' compact' : ''}`} data-testid="connection-card" data-summary={summary ?? undefined} aria-busy={checking}>
      <h2 className={summary ? 'sr-only' : 'card-title'}>{t('status.title')}</h2>
      {summary ? (
        <p className="card-summary" data-testid="connection-summary">
          <span className="status-dot" data-state="ok" aria-hidden="true" /> {t('connection.card.connected')} <bdi dir="ltr">{summary}</bdi>
        </p>
      ) : null}
      <ul className={summary ? 'sr-only' : 'card-rows'} aria-live="polite">
        <RowLine row={model.instance} which="instance" />
        <RowLine row={model.host} which="host" />
      </ul>
      {showRetry ? (
        <Button
          variant="secondary"
          size="sm"
          data-testid="connection-retry"
          onClick={() => {
            start();
            const all = guildStore.get().hosts;
            for (const h of Object.keys(all)) if (isDown(all[h]!)) coreCall({ op: 'host.retry_now', host: h }).catch(() => {});
          }}
        >
          {t('connection.card.retry')}
        </Button>
      ) : null}
    </section>
  );
}
