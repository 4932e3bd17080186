// Every floating thing is a layer in one ordered list. A layer's z is its
// kind's base or just above the highest open layer, so a dialog opened from
// the settings window lands above it.
import { useCallback, useLayoutEffect, useRef, useState, useSyncExternalStore } from 'react';

export type LayerKind = 'base' | 'sidebar' | 'popover' | 'menu' | 'modal' | 'settings' | 'toast' | 'tooltip' | 'titlebar';

export const LAYER_BASE: Record<LayerKind, number> = {
  base: 0,
  sidebar: 10,
  popover: 1000,
  menu: 1100,
  modal: 1200,
  settings: 1300,
  toast: 1400,
  tooltip: 1500,
  titlebar: 2000,
};

export interface Layer {
  id: number;
  kind: LayerKind;
  z: number;
  onEscape: (() => void) | null;
  el: HTMLElement | null;
  name: string;
}

const floatsAbove = (k: LayerKind) => k === 'toast' || k === 'tooltip';
const blocking = (k: LayerKind) => k === 'modal' || k === 'settings';

export function layerZ(kind: LayerKind, open: readonly Pick<Layer, 'kind' | 'z'>[]): number {
  let highest = -Infinity;
  for (const l of open) if (!floatsAbove(l.kind)) highest = Math.max(highest, l.z);
  const above = highest === -Infinity ? -Infinity : highest + (floatsAbove(kind) ? 2 : 1);
  return Math.max(LAYER_BASE[kind], above);
}

let nextId = 1;
let layers: Layer[] = [];
let version = 0;
const listeners = new Set<() => void>();
const inerted = new Set<Element>();

function changed(): void {
  version += 1;
  syncInert();
  for (const l of [...listeners]) l();
}

export function openLayers(): readonly Layer[] {
  return layers;
}

export function addLayer(kind: LayerKind, name: string, onEscape: (() => void) | null): Layer {
  const layer: Layer = { id: nextId++, kind, z: layerZ(kind, layers), onEscape, el: null, name };
  layers = [...layers, layer];
  changed();
  return layer;
}

export function removeLayer(id: number): void {
  layers = layers.filter((l) => l.id !== id);
  changed();
}

export function setLayerElement(id: number, el: HTMLElement | null): void {
  const l = layers.find((x) => x.id === id);
  if (!l || l.el === el) return;
  l.el = el;
  changed();
}

export function setLayerEscape(id: number, onEscape: (() => void) | null): void {
  const l = layers.find((x) => x.id === id);
  if (l) l.onEscape = onEscape;
}

const byTop = (a: Layer, b: Layer) => b.z - a.z || b.id - a.id;

export function topLayer(): Layer | null {
  return [...layers].sort(byTop)[0] ?? null;
}

// While a modal or the settings window is open, the base scope and every
// layer below it are inert; only what this code marked is unmarked again.
function syncInert(): void {
  if (typeof document === 'undefined') return;
  const top = [...layers].filter((l) => blocking(l.kind)).sort(byTop)[0];
  const want = new Set<Element>();
  if (top) {
    document.querySelectorAll('[data-layer-scope="base"]').forEach((el) => want.add(el));
    for (const l of layers) if (l.el && l !== top && (l.z < top.z || (l.z === top.z && l.id < top.id))) want.add(l.el);
  }
  for (const el of [...inerted]) {
    if (!want.has(el)) {
      el.removeAttribute('inert');
      inerted.delete(el);
    }
  }
  for (const el of want) {
    if (!el.hasAttribute('inert')) {
      el.setAttribute('inert', '');
      inerted.add(el);
    }
  }
}

// Elements of the base scope mounted later are covered as well.
export function refreshInert(): void {
  syncInert();
}

function onKeyDown(ev: KeyboardEvent): void {
  if (ev.key !== 'Escape' || ev.isComposing || ev.defaultPrevented) return;
  const target = [...layers].sort(byTop).find((l) => l.onEscape);
  if (!target) return;
  target.onEscape!();
  ev.preventDefault();
  ev.stopPropagation();
}

let escapeInstalled = false;

export function installEscape(): () => void {
  if (escapeInstalled) return () => {};
  escapeInstalled = true;
  window.addEventListener('keydown', onKeyDown, true);
  return () => {
    window.removeEventListener('keydown', onKeyDown, true);
    escapeInstalled = false;
  };
}

export function layerRoot(): HTMLElement {
  let root = document.getElementById('layer-root');
  if (!root) {
    root = document.createElement('div');
    root.id = 'layer-root';
    document.body.appendChild(root);
  }
  return root;
}

const subscribe = (l: () => void) => {
  listeners.add(l);
  return () => {
    listeners.delete(l);
  };
};

// Called after every change of the open layers.
export const onLayersChange = subscribe;

export interface LayerHandle {
  z: number;
  isTop: boolean;
  setEl: (el: HTMLElement | null) => void;
}

export function useLayer({ kind, onEscape, open, name }: { kind: LayerKind; onEscape?: (() => void) | null; open: boolean; name: string }): LayerHandle {
  installEscape();
  const [layer, setLayer] = useState<Layer | null>(null);
  const escape = useRef(onEscape);
  escape.current = onEscape;
  useSyncExternalStore(subscribe, () => version, () => version);

  useLayoutEffect(() => {
    if (!open) return;
    const l = addLayer(kind, name, null);
    setLayer(l);
    return () => {
      removeLayer(l.id);
      setLayer(null);
    };
  }, [open, kind, name]);

  // escape handlers change with each render; the layer calls the latest one
  useLayoutEffect(() => {
    if (layer) setLayerEscape(layer.id, escape.current ? () => escape.current?.() : null);
  });

  const elRef = useRef<HTMLElement | null>(null);
  const layerId = layer?.id ?? null;
  // stable per layer, so that React does not detach and attach it each render
  const setEl = useCallback(
    (el: HTMLElement | null) => {
      elRef.current = el;
      if (layerId !== null) setLayerElement(layerId, el);
    },
    [layerId],
  );
  useLayoutEffect(() => {
    if (layerId !== null) setLayerElement(layerId, elRef.current);
  }, [layerId]);
  return { z: layer?.z ?? LAYER_BASE[kind], isTop: layer !== null && topLayer()?.id === layer.id, setEl };
}
