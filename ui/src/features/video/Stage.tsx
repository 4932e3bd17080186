// The video stage above the chat: its height and splitter, the four
// layouts, the tiles with zoom and pan, full screen with the mosaic of the
// other streams.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent } from 'react';
import { Eye, EyeOff, Maximize, MessageSquareOff, MicOff, Minimize, LayoutGrid } from 'lucide-react';
import { createStore, useStore } from '../../app/observable';
import { appStore } from '../../app/store';
import { stageFillsStore } from '../../app/stageFills';
import { prefsStore, updatePrefs } from '../../bridge/prefs';
import { useT } from '../../i18n/useT';
import { Avatar } from '../../media/Avatar';
import { displayLabel } from '../../ui/Name';
import { isTextField } from '../../ui/menus';
import { moveFocus } from '../../ui/roving';
import { clampPan, clampZoom, ZOOM_STEP } from '../chat/ImageViewer';
import { accountDoc, setEntry } from '../guilds/accountStore';
import { guildStore } from '../guilds/store';
import { guildKey } from '../guilds/types';
import { controller as voice } from '../voice/runtime';
import type { Tile } from './controller';
import { gridColumns, splitterKey, stageHeight, stageLayout, SPLIT_MAX_PCT, SPLIT_MIN_PCT, type ReceiveQuality } from './model';
import { SharingPill } from './Pill';
import { video } from './runtime';

// a mosaic opened with the pointer hides after this long without pointer activity in it
export const MOSAIC_IDLE_MS = 4000;
export const NO_STREAMS_MS = 2500;
const QUALITIES: readonly ReceiveQuality[] = ['auto', 'high', 'medium', 'low'];
const WHEEL_PER_UNIT = 0.1 / 100;
const DRAG_SLOP_PX = 4;

export const stageUi = createStore({ hidden: false, chatHidden: false });

let stageEl: HTMLElement | null = null;

// The stage element goes full screen on this tile, with Escape kept for the
// page where the browser lets it.
export async function enterFullscreen(key: string): Promise<void> {
  const el = stageEl;
  if (!el) return;
  video.setFullscreen(key);
  if (document.fullscreenElement !== el) {
    try {
      await el.requestFullscreen();
    } catch {
      video.setFullscreen(null);
      return;
    }
  }
  const kb = (navigator as Navigator & { keyboard?: { lock?: (keys: string[]) => Promise<void> } }).keyboard;
  await kb?.lock?.(['Escape']).catch(() => {});
}

export function leaveFullscreen(): void {
  video.setFullscreen(null);
  if (document.fullscreenElement) void document.exitFullscreen().catch(() => {});
}

export interface Names {
  host: string;
  guildId: string;
  name(identity: string): string;
}

export function useNames(): Names {
  const target = useStore(voice.store, (s) => s.target);
  const host = target?.guild.host ?? '';
  const guildId = target?.guild.guild_id ?? '';
  const members = useStore(guildStore, (g) => (host ? g.guilds[guildKey(host, guildId)]?.full.members : undefined));
  return {
    host,
    guildId,
    name: (identity) => {
      const m = members?.find((x) => x.user_id === identity);
      return m ? displayLabel(m) : identity;
    },
  };
}

// The video fitted in its box, in CSS pixels.
function displayed(el: HTMLVideoElement): { width: number; height: number } {
  const bw = el.clientWidth;
  const bh = el.clientHeight;
  const vw = el.videoWidth;
  const vh = el.videoHeight;
  if (!vw || !vh || !bw || !bh) return { width: bw, height: bh };
  const s = Math.min(bw / vw, bh / vh);
  return { width: vw * s, height: vh * s };
}

function TileBox({ tile, names, thumbnail, zoomable, focused }: { tile: Tile; names: Names; thumbnail: boolean; zoomable: boolean; focused: boolean }) {
  const t = useT();
  const ref = useRef<HTMLVideoElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const [zoom, setZoom] = useState(1);
  const [pan, setPan] = useState({ x: 0, y: 0 });
  const drag = useRef<{ x: number; y: number; pan: { x: number; y: number }; moved: boolean } | null>(null);
  const quality = useStore(video.store, (s) => s.quality[tile.key] ?? 'auto');
  const fullscreen = useStore(video.store, (s) => s.fullscreen === tile.key);
  const speaking = useStore(voice.store, (s) => (tile.local ? s.localSpeaking && s.onAir : s.levelSpeaking[tile.identity] === true));
  const volKey = `${names.host}|${tile.identity}`;
  const volume = useStore(accountDoc, (d) => d.streamVolume[volKey] ?? 100);
  const name = names.name(tile.identity);
  const screen = tile.source === 'screen_share';
  const z = zoomable ? zoom : 1;

  useEffect(() => {
    const el = ref.current;
    const track = tile.track;
    if (!el || !track) return;
    track.attach(el);
    return () => track.detach(el);
  }, [tile.track]);

  useEffect(() => {
    if (!zoomable) {
      setZoom(1);
      setPan({ x: 0, y: 0 });
    }
  }, [zoomable]);

  // the displayed size, sent on as the least size this tile needs
  useEffect(() => {
    const el = ref.current;
    if (!el || tile.local || !tile.watching) return;
    const report = () => video.reportView(tile.key, { thumbnail, ...displayed(el), dpr: window.devicePixelRatio || 1, zoom: z });
    report();
    const ro = new ResizeObserver(report);
    ro.observe(el);
    el.addEventListener('resize', report);
    el.addEventListener('loadedmetadata', report);
    return () => {
      ro.disconnect();
      el.removeEventListener('resize', report);
      el.removeEventListener('loadedmetadata', report);
    };
  }, [tile.key, tile.track, tile.local, tile.watching, thumbnail, z, focused, fullscreen, quality]);

  const view = () => ({ width: box.current?.clientWidth ?? 0, height: box.current?.clientHeight ?? 0 });
  const zoomTo = (next: number) => {
    const nz = clampZoom(next);
    setZoom(nz);
    setPan((p) => clampPan(p, view(), view(), nz));
  };
  const onWheel = (e: React.WheelEvent) => {
    if (!zoomable || !e.ctrlKey) return;
    e.preventDefault();
    zoomTo(zoom - e.deltaY * WHEEL_PER_UNIT);
  };
  const onKey = (e: ReactKeyboardEvent) => {
    if (e.key === 'Enter' || e.key === ' ') {
      if (e.target !== e.currentTarget) return;
      e.preventDefault();
      video.focus(tile.key);
      return;
    }
    if (!zoomable) return;
    if (e.key === '+' || e.key === '=') zoomTo(zoom + ZOOM_STEP);
    else if (e.key === '-' || e.key === '_') zoomTo(zoom - ZOOM_STEP);
    else if (e.key === '0') zoomTo(1);
    else return;
    e.preventDefault();
  };
  const onPointerDown = (e: ReactPointerEvent) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest('button, input, select')) return;
    drag.current = { x: e.clientX, y: e.clientY, pan, moved: false };
  };
  const onPointerMove = (e: ReactPointerEvent) => {
    const d = drag.current;
    if (!d) return;
    const dx = e.clientX - d.x;
    const dy = e.clientY - d.y;
    if (!d.moved && Math.hypot(dx, dy) < DRAG_SLOP_PX) return;
    d.moved = true;
    if (z > 1) setPan(clampPan({ x: d.pan.x + dx, y: d.pan.y + dy }, view(), view(), z));
  };
  const onPointerUp = (e: ReactPointerEvent) => {
    const d = drag.current;
    drag.current = null;
    if (!d || d.moved || (e.target as HTMLElement).closest('button, input, select')) return;
    video.focus(tile.key);
  };

  const label = t(screen ? 'video.tile.screen' : 'video.tile.camera', { name });
  return (
    <div
      ref={box}
      className="video-tile"
      role="group"
      tabIndex={0}
      aria-label={label}
      data-testid="video-tile"
      data-key={tile.key}
      data-source={tile.source}
      data-local={tile.local ? 'true' : undefined}
      data-focused={focused ? 'true' : undefined}
      data-speaking={speaking ? 'true' : undefined}
      data-watching={tile.watching ? 'true' : 'false'}
      data-ctx="stream"
      data-ctx-host={names.host || '-'}
      data-ctx-guild-id={names.guildId || '-'}
      data-ctx-user-id={tile.identity}
      data-ctx-source={tile.source}
      onKeyDown={onKey}
      onWheel={onWheel}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={() => (drag.current = null)}
    >
      {tile.watching ? (
        <video
          ref={ref}
          className="video-tile-video"
          muted
          autoPlay
          playsInline
          data-mirrored={tile.local && !screen ? 'true' : undefined}
          style={{ transform: `translate(${pan.x}px, ${pan.y}px) scale(${z})${tile.local && !screen ? ' scaleX(-1)' : ''}` }}
        />
      ) : (
        <div className="video-tile-placeholder" data-testid="video-watch-placeholder">
          <p>{t('video.watch.placeholder', { name })}</p>
          <button type="button" className="button button-primary button-sm" data-testid="video-watch" onClick={() => video.setWatch(tile.key, true)}>
            {t('video.watch.button')}
          </button>
        </div>
      )}
      <div className="video-tile-bar">
        <span className="video-tile-name">{label}</span>
        {screen ? <span className="video-live">{t('video.stage.live')}</span> : null}
        {zoomable && z > 1 ? <span className="video-tile-zoom">{Math.round(z * 100)} %</span> : null}
      </div>
      {!thumbnail && !tile.local && tile.watching ? (
        <div className="video-tile-tools">
          {tile.layered ? (
            <select className="select select-sm" aria-label={t('video.quality.label')} data-testid="video-quality" value={quality} onChange={(e) => video.setQuality(tile.key, e.target.value as ReceiveQuality)}>
              {QUALITIES.map((q) => (
                <option key={q} value={q}>
                  {t(`video.quality.${q}`)}
                </option>
              ))}
            </select>
          ) : null}
          {screen ? (
            <input
              type="range"
              min={0}
              max={200}
              step={5}
              value={volume}
              aria-label={t('video.stream.volume')}
              aria-valuetext={t('video.stream.volume_value', { pct: volume })}
              data-testid="video-stream-volume"
              onChange={(e) => setEntry('streamVolume', volKey, Number(e.target.value) === 100 ? undefined : Number(e.target.value))}
            />
          ) : null}
          {!fullscreen ? (
            <button type="button" className="icon-button" aria-label={t('video.action.fullscreen')} data-testid="video-fullscreen" onClick={() => void enterFullscreen(tile.key)}>
              <Maximize size={14} aria-hidden="true" />
            </button>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

interface AudioOnly {
  userId: string;
  muted: boolean;
}

function AudioTile({ p, names }: { p: AudioOnly; names: Names }) {
  const t = useT();
  const me = useStore(voice.store, (s) => s.identity);
  const speaking = useStore(voice.store, (s) => (p.userId === me ? s.localSpeaking && s.onAir : s.levelSpeaking[p.userId] === true));
  const sha = useStore(guildStore, (g) => g.guilds[guildKey(names.host, names.guildId)]?.full.members.find((m) => m.user_id === p.userId)?.avatar_sha256 ?? null);
  const name = names.name(p.userId);
  return (
    <div className="video-tile video-tile-audio" data-testid="video-audio-tile" data-user={p.userId} data-speaking={speaking ? 'true' : undefined} aria-label={`${name} · ${t('video.tile.audio_only')}`} role="group">
      <Avatar userId={p.userId} host={names.host} sha256={sha} name={name} size={40} speaking={speaking} />
      <div className="video-tile-bar">
        <span className="video-tile-name">{name}</span>
        {p.muted ? <MicOff size={12} aria-label={t('voice.participant.muted')} /> : null}
      </div>
    </div>
  );
}

function useAudioOnly(tiles: readonly Tile[]): AudioOnly[] {
  const target = useStore(voice.store, (s) => s.target);
  const selfId = useStore(voice.store, (s) => s.identity);
  const selfMuted = useStore(voice.store, (s) => s.selfMute || s.selfDeaf);
  const states = useStore(guildStore, (g) => (target ? g.guilds[guildKey(target.guild.host, target.guild.guild_id)]?.full.voice_states : undefined));
  if (!target || !states) return [];
  const withVideo = new Set(tiles.map((x) => x.identity));
  return states
    .filter((v) => v.channel_id === target.channelId && !withVideo.has(v.user_id))
    .map((v) => {
      const st = v as typeof v & { self_mute?: boolean; self_deaf?: boolean; server_mute?: boolean };
      return { userId: v.user_id, muted: v.user_id === selfId ? selfMuted : st.self_mute === true || st.self_deaf === true || st.server_mute === true };
    });
}

// Full screen's mosaic of the other streams: M toggles it, the arrows move.
function Mosaic({ tiles, names, current, open, setOpen }: { tiles: readonly Tile[]; names: Names; current: string; open: 'pointer' | 'keyboard' | null; setOpen: (o: 'pointer' | 'keyboard' | null) => void }) {
  const t = useT();
  const list = useRef<HTMLDivElement>(null);
  const others = tiles.filter((x) => x.key !== current);
  const [idle, setIdle] = useState(0);
  useEffect(() => {
    if (open !== 'pointer') return;
    const timer = setTimeout(() => setOpen(null), MOSAIC_IDLE_MS);
    return () => clearTimeout(timer);
  }, [open, idle, setOpen]);
  useEffect(() => {
    if (open === 'keyboard') list.current?.querySelector<HTMLElement>('button')?.focus();
  }, [open]);
  if (!open || others.length === 0) return null;
  const onKey = (e: ReactKeyboardEvent) => {
    if (moveFocus([...(list.current?.querySelectorAll<HTMLElement>('button') ?? [])], e.key, 'both')) e.preventDefault();
  };
  return (
    <div ref={list} className="video-mosaic" role="listbox" aria-label={t('video.fs.others')} data-testid="video-mosaic" onKeyDown={onKey} onPointerMove={() => setIdle((n) => n + 1)}>
      {others.map((x) => (
        <button key={x.key} type="button" role="option" aria-selected={false} className="video-mosaic-item" data-key={x.key} onClick={() => void enterFullscreen(x.key).then(() => setOpen(null))}>
          {t(x.source === 'screen_share' ? 'video.tile.screen' : 'video.tile.camera', { name: names.name(x.identity) })}
        </button>
      ))}
    </div>
  );
}

function useMainSize(el: HTMLElement | null): { height: number; chatSpace: number | undefined } {
  const [size, setSize] = useState<{ height: number; chatSpace: number | undefined }>({ height: 0, chatSpace: undefined });
  useLayoutEffect(() => {
    const main = el?.parentElement;
    if (!main) return;
    const measure = () => {
      let chat = 0;
      let found = false;
      for (const sel of ['.channel-header', '.composer-box', '.composer-closed', '.typing-indicator']) {
        const c = main.querySelector<HTMLElement>(sel);
        if (c) {
          chat += c.offsetHeight;
          found = true;
        }
      }
      setSize((prev) => (prev.height === main.clientHeight && prev.chatSpace === (found ? chat : undefined) ? prev : { height: main.clientHeight, chatSpace: found ? chat : undefined }));
    };
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(main);
    return () => ro.disconnect();
  }, [el]);
  return size;
}

export function Stage() {
  const t = useT();
  const s = useStore(video.store);
  const prefs = useStore(prefsStore);
  const ui = useStore(stageUi);
  const names = useNames();
  const textSelected = useStore(appStore, (a) => a.selection.channelId);
  const selectedIsText = useStore(guildStore, (g) => {
    const sel = appStore.get().selection;
    const entry = sel.guild ? g.guilds[guildKey(sel.guild.host, sel.guild.guild_id)] : undefined;
    return entry?.full.channels.find((c) => c.id === sel.channelId)?.kind === 'text';
  });
  const [el, setEl] = useState<HTMLElement | null>(null);
  const main = useMainSize(el);
  const [mosaic, setMosaic] = useState<'pointer' | 'keyboard' | null>(null);
  const [noStreams, setNoStreams] = useState(false);
  const [isFull, setIsFull] = useState(false);
  const keyRef = useRef<((e: KeyboardEvent) => void) | null>(null);
  useEffect(() => {
    const on = (e: KeyboardEvent) => keyRef.current?.(e);
    document.addEventListener('keydown', on);
    return () => document.removeEventListener('keydown', on);
  }, []);

  const tiles = s.tiles.filter((x) => !(x.local && x.source === 'camera' && prefs.videoHideSelf) && !(x.local && x.source === 'screen_share' && prefs.videoHideSelfScreen));
  const audio = useAudioOnly(s.tiles);
  const shownAudio = prefs.videoHideNonVideo ? [] : audio;
  const visible = s.attached && s.tiles.length > 0;
  const chatHidden = ui.chatHidden || !selectedIsText;

  // a text channel chosen again brings the chat back
  useEffect(() => {
    if (stageUi.get().chatHidden) stageUi.set({ ...stageUi.get(), chatHidden: false });
  }, [textSelected]);

  useEffect(() => {
    stageFillsStore.set(visible && ui.chatHidden && !ui.hidden);
    return () => stageFillsStore.set(false);
  }, [visible, ui.chatHidden, ui.hidden]);

  useEffect(() => {
    stageEl = el;
    return () => {
      if (stageEl === el) stageEl = null;
    };
  }, [el]);

  useEffect(() => {
    const onChange = () => {
      const full = document.fullscreenElement !== null && document.fullscreenElement === stageEl;
      setIsFull(full);
      if (!full) {
        setMosaic(null);
        if (video.state.fullscreen !== null) video.setFullscreen(null);
        (navigator as Navigator & { keyboard?: { unlock?: () => void } }).keyboard?.unlock?.();
      }
    };
    document.addEventListener('fullscreenchange', onChange);
    return () => document.removeEventListener('fullscreenchange', onChange);
  }, []);

  // the full-screen tile went away: full screen ends with it
  useEffect(() => {
    if (s.fullscreen === null && document.fullscreenElement && document.fullscreenElement === stageEl) void document.exitFullscreen().catch(() => {});
  }, [s.fullscreen]);

  useEffect(() => {
    if (!noStreams) return;
    const timer = setTimeout(() => setNoStreams(false), NO_STREAMS_MS);
    return () => clearTimeout(timer);
  }, [noStreams]);

  if (!visible) {
    keyRef.current = null;
    return null;
  }

  const height = stageHeight({ hidden: ui.hidden, chatHidden, mainHeight: main.height, chatSpace: main.chatSpace, splitPct: prefs.stageSplitPct });
  const layout = stageLayout(s.fullscreen, height.mode === 'strip', s.focused);
  const others = (key: string) => tiles.filter((x) => x.key !== key);

  const toggleMosaic = (how: 'pointer' | 'keyboard') => {
    if (mosaic) return setMosaic(null);
    if (s.fullscreen !== null && others(s.fullscreen).length === 0) return setNoStreams(true);
    setMosaic(how);
  };

  // Escape and M are taken from the whole page while the stage is full
  // screen, else from inside the stage or with nothing focused.
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.defaultPrevented || isTextField(e.target as Element)) return;
    const inside = s.fullscreen !== null || e.target === document.body || (stageEl?.contains(e.target as Node) ?? false);
    if (!inside) return;
    if (e.key === 'Escape') {
      if (mosaic) {
        e.preventDefault();
        e.stopPropagation();
        setMosaic(null);
        return;
      }
      if (s.fullscreen !== null) {
        e.preventDefault();
        e.stopPropagation();
        leaveFullscreen();
        return;
      }
      if (s.focused !== null) {
        e.preventDefault();
        e.stopPropagation();
        video.focus(null);
      }
      return;
    }
    if (s.fullscreen !== null && (e.key === 'm' || e.key === 'M') && !e.ctrlKey && !e.altKey && !e.metaKey) {
      e.preventDefault();
      toggleMosaic('keyboard');
    }
  };

  keyRef.current = onKeyDown;

  const onSplitKey = (e: ReactKeyboardEvent) => {
    const next = splitterKey(prefs.stageSplitPct, e.key);
    if (next === null) return;
    e.preventDefault();
    updatePrefs({ stageSplitPct: next });
  };
  const onSplitDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    const mainEl = el?.parentElement;
    if (!mainEl) return;
    e.currentTarget.setPointerCapture(e.pointerId);
    const top = mainEl.getBoundingClientRect().top;
    const move = (ev: PointerEvent) => {
      const pct = Math.round(((ev.clientY - top) / Math.max(1, mainEl.clientHeight)) * 100);
      updatePrefs({ stageSplitPct: Math.min(SPLIT_MAX_PCT, Math.max(SPLIT_MIN_PCT, pct)) });
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };

  const bar = (
    <div className="video-stage-bar">
      <span className="video-stage-title">{t('video.stage.label')}</span>
      <button type="button" className="icon-button" aria-pressed={ui.hidden} aria-label={t('video.stage.hide')} data-testid="video-stage-hide" onClick={() => stageUi.set({ ...ui, hidden: !ui.hidden })}>
        {ui.hidden ? <Eye size={14} aria-hidden="true" /> : <EyeOff size={14} aria-hidden="true" />}
      </button>
      {!ui.hidden && selectedIsText ? (
        <button type="button" className="icon-button" aria-pressed={ui.chatHidden} aria-label={t('video.stage.hide_chat')} data-testid="video-stage-hide-chat" onClick={() => stageUi.set({ ...ui, chatHidden: !ui.chatHidden })}>
          <MessageSquareOff size={14} aria-hidden="true" />
        </button>
      ) : null}
      {!ui.hidden && audio.length > 0 ? (
        <button type="button" className="icon-button" aria-pressed={prefs.videoHideNonVideo} aria-label={t(prefs.videoHideNonVideo ? 'video.stage.show_nonvideo' : 'video.stage.hide_nonvideo')} data-testid="video-stage-hide-nonvideo" onClick={() => updatePrefs({ videoHideNonVideo: !prefs.videoHideNonVideo })}>
          <LayoutGrid size={14} aria-hidden="true" />
        </button>
      ) : null}
    </div>
  );

  const fullTile = s.fullscreen !== null ? tiles.find((x) => x.key === s.fullscreen) : undefined;
  let body: ReactNode = null;
  if (ui.hidden) body = null;
  else if (layout === 'fullscreen' && fullTile) {
    body = (
      <div className="video-full">
        <TileBox tile={fullTile} names={names} thumbnail={false} zoomable focused />
        <div className="video-full-tools">
          <button type="button" className="button button-secondary button-sm" data-testid="video-mosaic-toggle" aria-expanded={mosaic !== null} onClick={() => toggleMosaic('pointer')}>
            {t('video.fs.others')}
          </button>
          <button type="button" className="icon-button" aria-label={t('video.action.fullscreen')} data-testid="video-leave-fullscreen" onClick={leaveFullscreen}>
            <Minimize size={16} aria-hidden="true" />
          </button>
        </div>
        <Mosaic tiles={tiles} names={names} current={fullTile.key} open={mosaic} setOpen={setMosaic} />
        {noStreams ? (
          <p className="video-no-streams" role="status" data-testid="video-no-streams">
            {t('video.fs.none')}
          </p>
        ) : null}
        {isFull ? <SharingPill inside /> : null}
      </div>
    );
  } else if (layout === 'focus') {
    const f = tiles.find((x) => x.key === s.focused);
    const rest = tiles.filter((x) => x.key !== s.focused);
    body = (
      <div className="video-focus">
        <div className="video-focus-main">{f ? <TileBox tile={f} names={names} thumbnail={false} zoomable focused /> : null}</div>
        {rest.length + shownAudio.length > 0 ? (
          <div className="video-focus-rest">
            {rest.map((x) => (
              <TileBox key={x.key} tile={x} names={names} thumbnail zoomable={false} focused={false} />
            ))}
            {shownAudio.map((p) => (
              <AudioTile key={p.userId} p={p} names={names} />
            ))}
          </div>
        ) : null}
      </div>
    );
  } else if (layout === 'strip') {
    body = (
      <div className="video-strip">
        {tiles.map((x) => (
          <TileBox key={x.key} tile={x} names={names} thumbnail zoomable={false} focused={s.focused === x.key} />
        ))}
        {shownAudio.map((p) => (
          <AudioTile key={p.userId} p={p} names={names} />
        ))}
      </div>
    );
  } else {
    const n = tiles.length + shownAudio.length;
    body = (
      <div className="video-grid" style={{ gridTemplateColumns: `repeat(${gridColumns(n)}, minmax(0, 1fr))` }} data-columns={gridColumns(n)}>
        {tiles.map((x) => (
          <TileBox key={x.key} tile={x} names={names} thumbnail={false} zoomable focused={false} />
        ))}
        {shownAudio.map((p) => (
          <AudioTile key={p.userId} p={p} names={names} />
        ))}
      </div>
    );
  }

  const split = height.mode === 'split';
  return (
    <>
      <section
        ref={setEl}
        className="video-stage"
        aria-label={t('video.stage.label')}
        data-testid="video-stage"
        data-layout={ui.hidden ? 'hidden' : layout}
        data-mode={height.mode}
        style={height.mode === 'full' ? { flex: '1 1 auto', minHeight: 0 } : { height: height.height, flex: 'none' }}
      >
        {layout !== 'fullscreen' ? bar : null}
        {body}
      </section>
      {split && !ui.hidden ? (
        <div
          className="video-splitter"
          role="separator"
          tabIndex={0}
          aria-orientation="horizontal"
          aria-label={t('video.stage.splitter')}
          aria-valuemin={SPLIT_MIN_PCT}
          aria-valuemax={SPLIT_MAX_PCT}
          aria-valuenow={prefs.stageSplitPct}
          data-testid="video-splitter"
          onKeyDown={onSplitKey}
          onPointerDown={onSplitDown}
        />
      ) : null}
    </>
  );
}

