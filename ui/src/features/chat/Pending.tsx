import { useStore } from '../../app/observable';
import { useT } from '../../i18n/useT';
import { showToast } from '../../ui/toasts';
import { guildStore } from '../guilds/store';
import { cancel, remove, retry, type PendingSend } from './sending';

const EMPTY: readonly PendingSend[] = [];

function PendingRow({ channelKey, p }: { channelKey: string; p: PendingSend }) {
  const t = useT();
  const pct = p.progress && p.progress.total > 0 ? Math.min(100, Math.round((p.progress.sent / p.progress.total) * 100)) : 0;
  return (
    <div className="pending-send" data-testid="pending-send" data-state={p.state} data-nonce={p.nonce}>
      <div className="pending-content">{p.content}</div>
      {p.attachmentNames.length ? <div className="pending-files">{p.attachmentNames.join(', ')}</div> : null}
      {p.state === 'sending' ? (
        <>
          <span className="pending-status" role="status">
            {t('chat.message.sending')}
          </span>
          {p.attachmentNames.length ? (
            <div className="pending-actions">
              <progress className="pending-progress" max={100} value={pct} aria-label={t('chat.upload.progress', { pct })} />
              <span>{t('chat.upload.progress', { pct })}</span>
              <button
                type="button"
                className="button button-secondary button-sm"
                onClick={async () => {
                  if (!(await cancel(p.nonce))) showToast('chat.upload.cancel_failed', { tone: 'warn', timeoutMs: 5000 });
                }}
              >
                {t('chat.upload.cancel')}
              </button>
            </div>
          ) : null}
        </>
      ) : (
        <>
          <span className="pending-status" role="alert">
            {t('chat.pending.failed')} {p.errorKey ? t(p.errorKey) : null}
          </span>
          <div className="pending-actions">
            <button type="button" className="button button-secondary button-sm" onClick={() => retry(channelKey, p.nonce)}>
              {t('chat.pending.retry')}
            </button>
            <button type="button" className="button button-secondary button-sm" onClick={() => remove(channelKey, p.nonce, true)}>
              {t('chat.pending.put_back')}
            </button>
            <button type="button" className="button button-quiet button-sm" onClick={() => remove(channelKey, p.nonce)}>
              {t('chat.pending.remove')}
            </button>
          </div>
        </>
      )}
    </div>
  );
}

export function PendingSends({ channelKey }: { channelKey: string }) {
  const list = useStore(guildStore, (s) => (s.pending[channelKey] as readonly PendingSend[] | undefined) ?? EMPTY);
  if (list.length === 0) return null;
  return (
    <div className="pending-sends">
      {list.map((p) => (
        <PendingRow key={`p-${p.nonce}`} channelKey={channelKey} p={p} />
      ))}
    </div>
  );
}
