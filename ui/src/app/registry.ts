// Feature modules: every screen area belongs to one feature, found in its
// folder under features/ and placed into the layout's slots.
import type { ComponentType } from 'react';

export const SLOT_NAMES = ['rail', 'sidebar', 'main', 'members', 'userBar', 'settingsPanels', 'overlays'] as const;
export type SlotName = (typeof SLOT_NAMES)[number];

export const SETTINGS_GROUPS = ['user', 'app', 'about'] as const;
export type SettingsGroup = (typeof SETTINGS_GROUPS)[number];

export interface SettingsSection {
  id: string;
  titleKey: string;
  group: SettingsGroup;
  order: number;
  Component: ComponentType;
}

export interface FeatureModule {
  id: string;
  order: number;
  slots: Partial<Record<SlotName, ComponentType>>;
  i18nNamespace: string;
  settingsTitleKey?: string;
  settingsGroup?: SettingsGroup;
  settingsOrder?: number;
  settingsSections?: SettingsSection[];
}

const ID = /^[a-z][a-z0-9-]*$/;
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;
const isComponent = (v: unknown) => typeof v === 'function' || isObject(v);
const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const isGroup = (v: unknown): v is SettingsGroup => (SETTINGS_GROUPS as readonly unknown[]).includes(v);

function validSection(s: unknown): boolean {
  return isObject(s) && typeof s.id === 'string' && ID.test(s.id) && typeof s.titleKey === 'string' && s.titleKey !== '' && isGroup(s.group) && isNumber(s.order) && isComponent(s.Component);
}

export function isFeatureModule(v: unknown): v is FeatureModule {
  if (!isObject(v)) return false;
  if (typeof v.id !== 'string' || !ID.test(v.id)) return false;
  if (!isNumber(v.order)) return false;
  if (typeof v.i18nNamespace !== 'string' || v.i18nNamespace === '') return false;
  if (!isObject(v.slots) || Array.isArray(v.slots)) return false;
  for (const [name, comp] of Object.entries(v.slots)) {
    if (!(SLOT_NAMES as readonly string[]).includes(name)) return false;
    if (comp !== undefined && !isComponent(comp)) return false;
  }
  if (v.settingsTitleKey !== undefined && typeof v.settingsTitleKey !== 'string') return false;
  if (v.settingsGroup !== undefined && !isGroup(v.settingsGroup)) return false;
  if (v.settingsOrder !== undefined && !isNumber(v.settingsOrder)) return false;
  if (v.settingsSections !== undefined && !(Array.isArray(v.settingsSections) && v.settingsSections.every(validSection))) return false;
  return true;
}

export interface Refusal {
  folder: string;
  reason: string;
}

export interface Registry {
  features: FeatureModule[];
  problems: Refusal[];
}

// `modules` maps an index module's path (features/<folder>/index.<ext>) to
// what it exports.
export function buildRegistry(modules: Record<string, unknown>): Registry {
  const features: FeatureModule[] = [];
  const problems: Refusal[] = [];
  const taken = new Set<string>();
  for (const path of Object.keys(modules).sort()) {
    const parts = path.split('/');
    const file = parts.at(-1)!;
    const folder = parts.at(-2) ?? path;
    const exported = modules[path];
    const feature = isObject(exported) ? exported.feature : undefined;
    if (!isFeatureModule(feature)) {
      problems.push({ folder, reason: `${file} does not export a valid \`feature: FeatureModule\`` });
      continue;
    }
    if (taken.has(feature.id)) {
      problems.push({ folder, reason: `duplicate feature id ${feature.id}` });
      continue;
    }
    taken.add(feature.id);
    features.push(feature);
  }
  features.sort((a, b) => a.order - b.order || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  return { features, problems };
}

export interface SettingsEntry {
  id: string;
  titleKey: string;
  group: SettingsGroup;
  order: number;
  Component: ComponentType;
  feature: string;
}

const GROUP_RANK: Record<SettingsGroup, number> = { user: 0, app: 1, about: 2 };

export function settingsEntries(features: readonly FeatureModule[]): SettingsEntry[] {
  const out: SettingsEntry[] = [];
  const seen = new Set<string>();
  const add = (e: SettingsEntry) => {
    if (seen.has(e.id)) return;
    seen.add(e.id);
    out.push(e);
  };
  for (const f of features) {
    const panel = f.slots.settingsPanels;
    if (panel) {
      const group: SettingsGroup = f.settingsGroup ?? (f.id === 'about' ? 'about' : f.id === 'accounts' ? 'user' : 'app');
      add({ id: f.id, titleKey: f.settingsTitleKey ?? `${f.i18nNamespace}.settings.title`, group, order: f.settingsOrder ?? f.order, Component: panel, feature: f.id });
    }
    for (const s of f.settingsSections ?? []) add({ ...s, feature: f.id });
  }
  return out.sort((a, b) => GROUP_RANK[a.group] - GROUP_RANK[b.group] || a.order - b.order || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

export function logRegistry(reg: Registry): void {
  for (const p of reg.problems) console.warn(`feature folder ${p.folder} refused: ${p.reason}`);
  console.info(`features: ${reg.features.length ? reg.features.map((f) => f.id).join(', ') : '(none)'}`);
}
