import { Archive, File, FileAudio, FileText, FileVideo, Download } from 'lucide-react';
import { useEffect, useState, useSyncExternalStore } from 'react';
import { coreCall } from '../../bridge/core';
import { useLanguage, useT } from '../../i18n/useT';
import { mediaCache, mediaUrl } from '../../media/media';
import { showToast } from '../../ui/toasts';
import { attachmentKind, displaySize, sizeText, type AttachmentKind } from './attachments';
import type { Attachment } from './types';
import { patchView } from './view';

const ICONS: Record<Exclude<AttachmentKind, 'image'>, typeof File> = { video: FileVideo, pdf: FileText, archive: Archive, text: FileText, audio: FileAudio, file: File };

const SAVED_MS = 2500;
const SAVE_FAILED_MS = 4000;

export async function exportAttachment(host: string, a: Pick<Attachment, 'sha256' | 'name'>): Promise<void> {
  try {
    const r = await coreCall<{ saved?: boolean }>({ op: 'attachment.export', host, sha256: a.sha256, name: a.name });
    if (r && r.saved) showToast('chat.toast.saved', { tone: 'ok', timeoutMs: SAVED_MS });
  } catch {
    showToast('chat.toast.save_failed', { tone: 'warn', timeoutMs: SAVE_FAILED_MS });
  }
}

// Asks the core for the image and says whether it is there, coming or failed.
function useAttachmentImage(host: string, sha: string): { src: string | null; failed: boolean; retry: () => void } {
  useSyncExternalStore(mediaCache.subscribe, mediaCache.snapshot, mediaCache.snapshot);
  const [attempt, setAttempt] = useState(0);
  const [failed, setFailed] = useState(false);
  const ready = mediaCache.isReady('attachment', sha);
  useEffect(() => {
    if (ready) return;
    let live = true;
    setFailed(false);
    void mediaCache.request('attachment', host, sha).then(() => {
      if (live && !mediaCache.isReady('attachment', sha)) setFailed(true);
    });
    return () => {
      live = false;
    };
  }, [host, sha, attempt, ready]);
  return { src: ready ? mediaUrl('attachment', sha) : null, failed: failed && !ready, retry: () => setAttempt((n) => n + 1) };
}

function ImageAttachment({ host, a }: { host: string; a: Attachment }) {
  const t = useT();
  const { src, failed, retry } = useAttachmentImage(host, a.sha256);
  // A host that gives no size: the box holds the place until the image is in,
  // then the image is drawn at its own size (only ever scaled down), never
  // stretched to the box.
  const sized = (a.width ?? 0) > 0 && (a.height ?? 0) > 0;
  const [natural, setNatural] = useState<{ width: number; height: number } | null>(null);
  const box = sized || !natural ? displaySize(a.width, a.height) : displaySize(natural.width, natural.height);
  const ctx = { 'data-ctx': 'attachment', 'data-ctx-host': host, 'data-ctx-sha256': a.sha256, 'data-ctx-name': a.name, 'data-ctx-mime': a.mime };
  return (
    <div className="attachment-image" style={{ width: box.width }} {...ctx} data-testid="attachment-image">
      {src ? (
        <button type="button" className="attachment-image-open" aria-label={t('chat.viewer.open')} onClick={() => patchView({ viewer: { host, attachment: a } })}>
          <img
            src={src}
            alt={t('chat.attachment.alt', { name: a.name })}
            width={box.width}
            height={box.height}
            crossOrigin="anonymous"
            draggable={false}
            onLoad={sized ? undefined : (e) => setNatural({ width: e.currentTarget.naturalWidth, height: e.currentTarget.naturalHeight })}
          />
        </button>
      ) : (
        <div className="attachment-image-box" style={{ width: box.width, height: box.height }} role="status">
          {failed ? (
            <>
              <span>{t('chat.attachment.failed')}</span>
              <button type="button" className="button button-secondary button-sm" onClick={retry}>
                {t('chat.attachment.retry')}
              </button>
            </>
          ) : (
            t('chat.attachment.loading')
          )}
        </div>
      )}
      <button type="button" className="icon-button sm attachment-save" aria-label={t('chat.attachment.save')} title={t('chat.attachment.save')} onClick={() => void exportAttachment(host, a)}>
        <Download size={16} aria-hidden="true" />
      </button>
    </div>
  );
}

function FileCard({ host, a, kind }: { host: string; a: Attachment; kind: Exclude<AttachmentKind, 'image'> }) {
  const t = useT();
  const lang = useLanguage();
  const Icon = ICONS[kind];
  return (
    <div className="attachment-file" data-kind={kind} data-ctx="attachment" data-ctx-host={host} data-ctx-sha256={a.sha256} data-ctx-name={a.name} data-ctx-mime={a.mime} data-testid="attachment-file">
      <Icon size={28} aria-hidden="true" />
      <div className="attachment-file-text">
        <bdi className="attachment-file-name">{a.name}</bdi>
        <span className="attachment-file-size">{sizeText(a.size, lang)}</span>
      </div>
      <button type="button" className="icon-button sm" aria-label={`${t('chat.attachment.save_menu')} ${a.name}`} onClick={() => void exportAttachment(host, a)}>
        <Download size={16} aria-hidden="true" />
      </button>
    </div>
  );
}

export function Attachments({ host, list }: { host: string; list: readonly Attachment[] }) {
  if (list.length === 0) return null;
  return (
    <div className="attachments">
      {list.map((a, i) => {
        const kind = attachmentKind(a.mime, a.name);
        return kind === 'image' ? <ImageAttachment key={`${a.sha256}-${i}`} host={host} a={a} /> : <FileCard key={`${a.sha256}-${i}`} host={host} a={a} kind={kind} />;
      })}
    </div>
  );
}
