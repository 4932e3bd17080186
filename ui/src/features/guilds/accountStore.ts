// The per-account local store: one JSON document per session's origin and
// account, every field checked on load; draft edits are written lazily.
import { createStore } from '../../app/observable';
import { accountKey, storageGet, storageRemove, storageSet } from '../../bridge/storage';
import { isObject } from './types';

export interface Draft {
  text: string;
  at: number;
  replyTo: string | null;
  replyMention: boolean;
}

export interface LastView {
  host: string;
  guildId: string;
  channelId: string | null;
}

export interface AccountDoc {
  drafts: Readonly<Record<string, Draft>>;
  userVolume: Readonly<Record<string, number>>;
  userMuted: Readonly<Record<string, boolean>>;
  streamVolume: Readonly<Record<string, number>>;
  streamMuted: Readonly<Record<string, boolean>>;
  lastRead: Readonly<Record<string, string>>;
  guildsSeen: Readonly<Record<string, boolean>>;
  lastChannel: Readonly<Record<string, string>>;
  collapsedCategories: Readonly<Record<string, true>>;
  mutedChannels: Readonly<Record<string, true>>;
  mutedGuilds: Readonly<Record<string, true>>;
  lastView: LastView | null;
}

export type MapField = Exclude<keyof AccountDoc, 'lastView'>;

// A hostile or corrupted document must not make every read slow.
export const MAX_ENTRIES = 2000;
export const MAX_KEY_CHARS = 300;
export const MAX_DRAFT_CHARS = 120_000;
// Typing should not write the whole document on every key.
export const LAZY_WRITE_MS = 400;

const ID = /^[0-9A-Z]{26}$/;
export const isId = (v: unknown): v is string => typeof v === 'string' && ID.test(v);
const isVolume = (v: unknown) => typeof v === 'number' && Number.isFinite(v) && v >= 0 && v <= 200;
const isBool = (v: unknown) => typeof v === 'boolean';
const isTrue = (v: unknown) => v === true;
const isDraft = (v: unknown) =>
  isObject(v) && typeof v.text === 'string' && v.text.length <= MAX_DRAFT_CHARS && typeof v.at === 'number' && Number.isFinite(v.at) && (v.replyTo === null || isId(v.replyTo)) && typeof v.replyMention === 'boolean';

const VALUE_TESTS: Record<MapField, (v: unknown) => boolean> = {
  drafts: isDraft,
  userVolume: isVolume,
  userMuted: isBool,
  streamVolume: isVolume,
  streamMuted: isBool,
  lastRead: isId,
  guildsSeen: isBool,
  lastChannel: isId,
  collapsedCategories: isTrue,
  mutedChannels: isTrue,
  mutedGuilds: isTrue,
};

export const MAP_FIELDS = Object.keys(VALUE_TESTS) as MapField[];

export function emptyDoc(): AccountDoc {
  const doc = { lastView: null } as Record<string, unknown>;
  for (const f of MAP_FIELDS) doc[f] = {};
  return doc as unknown as AccountDoc;
}

// "<origin>|<id>": the id part is what the host gave, so it is checked too.
function isKey(k: string): boolean {
  if (k.length > MAX_KEY_CHARS) return false;
  const bar = k.lastIndexOf('|');
  return bar > 0 && isId(k.slice(bar + 1));
}

function readMap(v: unknown, test: (v: unknown) => boolean): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if (!isObject(v)) return out;
  let n = 0;
  for (const [k, value] of Object.entries(v)) {
    if (n++ >= MAX_ENTRIES) break;
    if (isKey(k) && test(value)) out[k] = value;
  }
  return out;
}

function readLastView(v: unknown): LastView | null {
  if (!isObject(v) || typeof v.host !== 'string' || v.host === '' || !isId(v.guildId)) return null;
  if (v.channelId !== null && !isId(v.channelId)) return null;
  return { host: v.host, guildId: v.guildId, channelId: v.channelId };
}

export function parseDoc(text: string | null): AccountDoc {
  if (text === null) return emptyDoc();
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return emptyDoc();
  }
  if (!isObject(raw)) return emptyDoc();
  const doc = { lastView: readLastView(raw.lastView) } as Record<string, unknown>;
  for (const f of MAP_FIELDS) doc[f] = readMap(raw[f], VALUE_TESTS[f]);
  return doc as unknown as AccountDoc;
}

export const accountDoc = createStore<AccountDoc>(emptyDoc());

let currentKey: string | null = null;
let timer: ReturnType<typeof setTimeout> | null = null;
let dirty = false;

function write(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  if (!dirty) return;
  dirty = false;
  if (currentKey !== null) storageSet(currentKey, JSON.stringify(accountDoc.get()));
}

export function flushAccountDoc(): void {
  write();
}

// Chooses the document of a session; null while there is none.
export function chooseAccountDocument(origin: string | null, accountId: string | null): void {
  const key = origin && accountId ? accountKey(origin, accountId) : null;
  if (key === currentKey) return;
  write();
  currentKey = key;
  accountDoc.set(key === null ? emptyDoc() : parseDoc(storageGet(key)));
}

export function currentAccountKey(): string | null {
  return currentKey;
}

export function updateAccountDoc(fn: (doc: AccountDoc) => AccountDoc, { lazy = false } = {}): void {
  const before = accountDoc.get();
  accountDoc.set(fn(before));
  if (accountDoc.get() === before) return;
  dirty = true;
  if (!lazy) {
    write();
    return;
  }
  if (timer === null) timer = setTimeout(write, LAZY_WRITE_MS);
}

export function setEntry<F extends MapField>(field: F, key: string, value: AccountDoc[F][string] | undefined, opts: { lazy?: boolean } = {}): void {
  updateAccountDoc((doc) => {
    const map = doc[field] as Record<string, unknown>;
    if (value === undefined ? !(key in map) : map[key] === value) return doc;
    const next = { ...map };
    if (value === undefined) delete next[key];
    else next[key] = value;
    return { ...doc, [field]: next };
  }, opts);
}

export function setLastView(view: LastView | null): void {
  updateAccountDoc((doc) => {
    const v = doc.lastView;
    if (v === view || (v && view && v.host === view.host && v.guildId === view.guildId && v.channelId === view.channelId)) return doc;
    return { ...doc, lastView: view };
  });
}

// After the profile was forgotten nothing of the account stays behind.
export function removeAccountDocument(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  dirty = false;
  if (currentKey !== null) storageRemove(currentKey);
  accountDoc.set(emptyDoc());
}

if (typeof window !== 'undefined') window.addEventListener('pagehide', flushAccountDoc);
