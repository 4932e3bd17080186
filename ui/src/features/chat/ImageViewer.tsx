import { Copy, Download, X, ZoomIn, ZoomOut } from 'lucide-react';
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent } from 'react';
import { createPortal } from 'react-dom';
import { useStore } from '../../app/observable';
import { useT } from '../../i18n/useT';
import { mediaUrl } from '../../media/media';
import { layerRoot, useLayer } from '../../ui/layers';
import { showToast } from '../../ui/toasts';
import { exportAttachment } from './Attachments';
import { chatView, patchView } from './view';

export const ZOOM_MIN = 1;
export const ZOOM_MAX = 3;
export const ZOOM_STEP = 0.25;
// a wheel step of 100 units changes the scale by 0.1
const WHEEL_PER_UNIT = 0.1 / 100;
// a press counts as a drag only past this
const DRAG_SLOP_PX = 4;
const PAN_KEY_SHARE = 0.1;

export const clampZoom = (z: number) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.round(z * 1000) / 1000));

// The offset keeps the scaled image over the whole view where it is larger.
export function clampPan(pan: { x: number; y: number }, image: { width: number; height: number }, view: { width: number; height: number }, zoom: number): { x: number; y: number } {
  const mx = Math.max(0, (image.width * zoom - view.width) / 2);
  const my = Math.max(0, (image.height * zoom - view.height) / 2);
  const clamp = (v: number, m: number) => Math.min(m, Math.max(-m, v)) || 0;
  return { x: clamp(pan.x, mx), y: clamp(pan.y, my) };
}

async function copyImage(img: HTMLImageElement): Promise<void> {
  try {
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    canvas.getContext('2d')!.drawImage(img, 0, 0);
    const blob = await new Promise<Blob | null>((r) => canvas.toBlob(r, 'image/png'));
    if (!blob) throw new Error('no image');
    await navigator.clipboard.write([new ClipboardItem({ 'image/png': blob })]);
    showToast('chat.toast.image_copied', { tone: 'ok', timeoutMs: 2500 });
  } catch {
    showToast('chat.toast.image_copy_failed', { tone: 'warn' });
  }
}

export async function copyImageOf(src: string): Promise<void> {
  const img = new Image();
  img.crossOrigin = 'anonymous';
  img.src = src;
  try {
    await img.decode();
  } catch {
    showToast('chat.toast.image_copy_failed', { tone: 'warn' });
    return;
  }
  await copyImage(img);
}

export function ImageViewer() {
  const t = useT();
  const open = useStore(chatView, (v) => v.viewer);
  const close = () => patchView({ viewer: null });
  const layer = useLayer({ kind: 'modal', open: open !== null, name: 'image-viewer', onEscape: close });
  const [zoom, setZoom] = useState(1);
  const [pan, setPan] = useState({ x: 0, y: 0 });
  const stage = useRef<HTMLDivElement>(null);
  const img = useRef<HTMLImageElement>(null);
  const drag = useRef<{ x: number; y: number; pan: { x: number; y: number }; moved: boolean } | null>(null);
  const panel = useRef<HTMLDivElement>(null);

  useEffect(() => {
    setZoom(1);
    setPan({ x: 0, y: 0 });
  }, [open]);
  useLayoutEffect(() => {
    if (open) panel.current?.focus();
  }, [open]);

  // Ctrl+wheel zooms the image here, not the page
  const zoomRef = useRef(zoom);
  zoomRef.current = zoom;
  useEffect(() => {
    const el = stage.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const next = clampZoom(zoomRef.current - e.deltaY * WHEEL_PER_UNIT);
      setZoom(next);
      const image = { width: img.current?.offsetWidth ?? 0, height: img.current?.offsetHeight ?? 0 };
      setPan((p) => clampPan(p, image, { width: el.clientWidth, height: el.clientHeight }, next));
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, [open]);

  if (!open) return null;
  const a = open.attachment;
  const src = mediaUrl('attachment', a.sha256);
  const sizes = () => ({ image: { width: img.current?.offsetWidth ?? 0, height: img.current?.offsetHeight ?? 0 }, view: { width: stage.current?.clientWidth ?? 0, height: stage.current?.clientHeight ?? 0 } });
  const zoomTo = (z: number) => {
    const next = clampZoom(z);
    setZoom(next);
    const { image, view } = sizes();
    setPan((p) => clampPan(p, image, view, next));
  };
  const panBy = (dx: number, dy: number) => {
    const { image, view } = sizes();
    setPan((p) => clampPan({ x: p.x + dx, y: p.y + dy }, image, view, zoom));
  };

  const onKeyDown = (e: ReactKeyboardEvent) => {
    const view = sizes().view;
    const step = { ArrowLeft: [1, 0], ArrowRight: [-1, 0], ArrowUp: [0, 1], ArrowDown: [0, -1] }[e.key];
    if (e.key === '+' || e.key === '=') zoomTo(zoom + ZOOM_STEP);
    else if (e.key === '-' || e.key === '_') zoomTo(zoom - ZOOM_STEP);
    else if (e.key === '0') {
      setZoom(1);
      setPan({ x: 0, y: 0 });
    } else if (step) panBy(step[0]! * view.width * PAN_KEY_SHARE, step[1]! * view.height * PAN_KEY_SHARE);
    else return;
    e.preventDefault();
  };

  const onPointerDown = (e: ReactPointerEvent) => {
    if (e.button !== 0 || e.target !== img.current) return;
    drag.current = { x: e.clientX, y: e.clientY, pan, moved: false };
    (e.target as Element).setPointerCapture?.(e.pointerId);
  };
  const onPointerMove = (e: ReactPointerEvent) => {
    const d = drag.current;
    if (!d) return;
    const dx = e.clientX - d.x;
    const dy = e.clientY - d.y;
    if (!d.moved && Math.hypot(dx, dy) < DRAG_SLOP_PX) return;
    d.moved = true;
    const { image, view } = sizes();
    setPan(clampPan({ x: d.pan.x + dx, y: d.pan.y + dy }, image, view, zoom));
  };

  return createPortal(
    <div
      className="viewer-backdrop"
      ref={layer.setEl}
      style={{ zIndex: layer.z }}
      onClick={(e) => {
        // a click outside the image closes, the end of a drag does not
        if (e.target !== img.current && !(e.target as Element).closest('.viewer-bar') && !drag.current?.moved) close();
        drag.current = null;
      }}
    >
      <div ref={panel} className="viewer" role="dialog" aria-modal="true" aria-label={t('chat.viewer.label')} tabIndex={-1} onKeyDown={onKeyDown} data-testid="image-viewer">
        <div className="viewer-bar">
          <bdi className="viewer-name">{a.name}</bdi>
          <button type="button" className="icon-button" aria-label={t('chat.viewer.save')} title={t('chat.attachment.save_menu')} onClick={() => void exportAttachment(open.host, a)}>
            <Download size={18} aria-hidden="true" />
          </button>
          <button type="button" className="icon-button" aria-label={t('chat.viewer.copy')} title={t('chat.viewer.copy')} onClick={() => img.current && void copyImage(img.current)} data-testid="viewer-copy">
            <Copy size={18} aria-hidden="true" />
          </button>
          <button type="button" className="icon-button" aria-label="−" disabled={zoom <= ZOOM_MIN} onClick={() => zoomTo(zoom - ZOOM_STEP)}>
            <ZoomOut size={18} aria-hidden="true" />
          </button>
          <span className="viewer-zoom" data-testid="viewer-zoom">{Math.round(zoom * 100)} %</span>
          <button type="button" className="icon-button" aria-label="+" disabled={zoom >= ZOOM_MAX} onClick={() => zoomTo(zoom + ZOOM_STEP)}>
            <ZoomIn size={18} aria-hidden="true" />
          </button>
          <button type="button" className="icon-button" aria-label={t('chat.viewer.close')} onClick={close}>
            <X size={18} aria-hidden="true" />
          </button>
        </div>
        <div
          ref={stage}
          className="viewer-stage"
          onPointerDown={onPointerDown}
          onPointerMove={onPointerMove}
          onPointerUp={() => {
            if (drag.current && !drag.current.moved) drag.current = null;
          }}
        >
          <img ref={img} src={src} alt={t('chat.attachment.alt', { name: a.name })} crossOrigin="anonymous" draggable={false} style={{ transform: `translate(${pan.x}px, ${pan.y}px) scale(${zoom})` }} data-testid="viewer-image" />
        </div>
      </div>
    </div>,
    layerRoot(),
  );
}
