// The context-menu registry: page elements name their menu target through
// `data-ctx` and one `data-ctx-<field>` per field; screens register item
// providers per kind, and the menu shows their sections in group order.
import { createStore } from '../app/observable';

export const MENU_FIELDS: Readonly<Record<string, readonly string[]>> = {
  guild: ['host', 'guildId'],
  channel: ['host', 'guildId', 'channelId'],
  category: ['host', 'guildId', 'categoryId'],
  'channel-list': ['host', 'guildId'],
  member: ['host', 'guildId', 'userId', 'source'],
  message: ['host', 'guildId', 'channelId', 'messageId'],
  attachment: ['host', 'sha256', 'name', 'mime'],
  stream: ['host', 'guildId', 'userId', 'source'],
  link: ['href'],
};

export interface MenuTarget {
  kind: string;
  fields: Readonly<Record<string, string>>;
  el: HTMLElement;
}

interface ItemBase {
  id: string;
  label: string;
  disabled?: boolean;
}

export interface ActionItem extends ItemBase {
  type?: 'action';
  shortcut?: string;
  danger?: boolean;
  // a radio item when set
  checked?: boolean;
  swatch?: string;
  run: () => void;
}

export interface CheckItem extends ItemBase {
  type: 'check';
  checked: boolean;
  toggle: (next: boolean) => void;
}

export interface SliderItem extends ItemBase {
  type: 'slider';
  min: number;
  max: number;
  step: number;
  value: number;
  format: (v: number) => string;
  change: (v: number) => void;
}

export interface SubmenuItem extends ItemBase {
  type: 'submenu';
  items: ActionItem[];
}

export interface SeparatorItem {
  type: 'separator';
  id: string;
}

export type MenuItem = ActionItem | CheckItem | SliderItem | SubmenuItem | SeparatorItem;

export interface MenuProvider {
  id: string;
  group?: number;
  items: (target: MenuTarget) => MenuItem[];
}

const DEFAULT_GROUP = 50;
const providers = new Map<string, Map<string, Required<MenuProvider>>>();

// Registering the same id again replaces the provider.
export function registerMenu(kind: string, p: MenuProvider): () => void {
  let byId = providers.get(kind);
  if (!byId) providers.set(kind, (byId = new Map()));
  const entry = { group: DEFAULT_GROUP, ...p };
  byId.set(p.id, entry);
  return () => {
    if (byId.get(p.id) === entry) byId.delete(p.id);
  };
}

const kebab = (field: string) => field.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`);

// The element's target when it carries the kind and every field, else null.
export function targetOf(el: Element): MenuTarget | null {
  if (!(el instanceof HTMLElement)) return null;
  const kind = el.dataset.ctx;
  const names = kind ? MENU_FIELDS[kind] : undefined;
  if (!kind || !names) return null;
  const fields: Record<string, string> = {};
  for (const f of names) {
    const v = el.getAttribute(`data-ctx-${kebab(f)}`);
    if (!v) return null;
    fields[f] = v;
  }
  return { kind, fields, el };
}

const TEXT_TYPES = new Set(['text', 'search', 'url', 'email', 'password', 'tel', 'number', '']);

export function isTextField(el: Element | null): el is HTMLInputElement | HTMLTextAreaElement | HTMLElement {
  if (!(el instanceof HTMLElement)) return false;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) return TEXT_TYPES.has(el.getAttribute('type')?.toLowerCase() ?? '');
  return el.isContentEditable;
}

export type Resolved = { kind: 'text'; field: HTMLElement } | { kind: 'target'; target: MenuTarget; outer: MenuTarget | null };

// What a pointer or key at `start` opens: a text field's own menu, else the
// nearest complete target (a link followed by its enclosing target).
export function resolveTarget(start: Element | null): Resolved | null {
  const field = start?.closest('textarea, input, [contenteditable="true"], [contenteditable=""]') ?? null;
  if (field && isTextField(field)) return { kind: 'text', field: field as HTMLElement };
  for (let el = start?.closest('[data-ctx]') ?? null; el; el = el.parentElement?.closest('[data-ctx]') ?? null) {
    const target = targetOf(el);
    if (!target) continue;
    let outer: MenuTarget | null = null;
    if (target.kind === 'link') {
      for (let up = el.parentElement?.closest('[data-ctx]') ?? null; up && !outer; up = up.parentElement?.closest('[data-ctx]') ?? null) outer = targetOf(up);
    }
    return { kind: 'target', target, outer };
  }
  return null;
}

export interface MenuSection {
  group: number;
  items: MenuItem[];
}

// One section per group, in group order; a provider that throws is left out.
export function sectionsFor(target: MenuTarget): MenuSection[] {
  const byGroup = new Map<number, MenuItem[]>();
  for (const p of providers.get(target.kind)?.values() ?? []) {
    let items: MenuItem[];
    try {
      items = p.items(target);
    } catch (e) {
      console.error(`menu provider ${p.id} failed`, e);
      continue;
    }
    if (items.length === 0) continue;
    byGroup.set(p.group, [...(byGroup.get(p.group) ?? []), ...items]);
  }
  return [...byGroup.entries()].sort((a, b) => a[0] - b[0]).map(([group, items]) => ({ group, items }));
}

// Sections joined by rules.
export function flatten(sections: readonly MenuSection[]): MenuItem[] {
  const out: MenuItem[] = [];
  sections.forEach((s, i) => {
    if (i > 0) out.push({ type: 'separator', id: `sep-${s.group}-${i}` });
    out.push(...s.items);
  });
  return out;
}

export interface OpenMenu {
  kind: string;
  items: MenuItem[];
  at: { x: number; y: number };
  // keyboard-opened menus focus their first item
  byKeyboard: boolean;
  returnFocus: HTMLElement | null;
}

export const menuStore = createStore<OpenMenu | null>(null);

export function closeMenu(): void {
  menuStore.set(null);
}
