// The rules the invite and administration dialogs share: names, the invite
// options and their request forms, what a preview's numbers read as, the
// file-size choices of a guild, and the order in which an edit is sent.

// --- names (guilds, channels, categories) ----------------------------------

export const NAME_MAX = 100;
// The counter shows from 90 % of the limit.
export const NAME_COUNTER_FROM = Math.floor(NAME_MAX * 0.9);

const CONTROLS = /[\p{Cc}\p{Cf}]/gu;

export interface NameCheck {
  name: string; // cleaned: controls and format characters removed, trimmed
  length: number; // in code points
  error: { key: string; vars?: Record<string, unknown> } | null;
  counter: boolean;
}

export function checkName(raw: string): NameCheck {
  const name = raw.replace(CONTROLS, '').trim();
  const length = [...name].length;
  let error: NameCheck['error'] = null;
  if (length === 0) error = { key: 'guilds.form.name_required' };
  else if (length > NAME_MAX) error = { key: 'guilds.form.too_long', vars: { max: NAME_MAX } };
  return { name, length, error, counter: length >= NAME_COUNTER_FROM };
}

// --- invite options ---------------------------------------------------------

export const EXPIRIES = [
  { id: '1800', seconds: 1800, key: 'guilds.invite.expiry.30m' },
  { id: '3600', seconds: 3600, key: 'guilds.invite.expiry.1h' },
  { id: '21600', seconds: 21600, key: 'guilds.invite.expiry.6h' },
  { id: '43200', seconds: 43200, key: 'guilds.invite.expiry.12h' },
  { id: '86400', seconds: 86400, key: 'guilds.invite.expiry.1d' },
  { id: '604800', seconds: 604800, key: 'guilds.invite.expiry.7d' },
  { id: 'never', seconds: null, key: 'guilds.invite.expiry.never' },
] as const;
export const USES = [
  { id: '1', uses: 1, key: 'guilds.invite.uses.1' },
  { id: '5', uses: 5, key: 'guilds.invite.uses.5' },
  { id: '10', uses: 10, key: 'guilds.invite.uses.10' },
  { id: '25', uses: 25, key: 'guilds.invite.uses.25' },
  { id: '50', uses: 50, key: 'guilds.invite.uses.50' },
  { id: '100', uses: 100, key: 'guilds.invite.uses.100' },
  { id: 'unlimited', uses: null, key: 'guilds.invite.uses.unlimited' },
] as const;
export const DEFAULT_EXPIRY = '604800';
export const DEFAULT_USES = 'unlimited';

export interface InviteForm {
  expires_in_s: number | null;
  never: boolean;
  max_uses: number | null;
}

// An unknown expiry is the default's, an unknown number of uses unlimited.
export function inviteForm(expiryId: string, usesId: string): InviteForm {
  const expiry = EXPIRIES.find((e) => e.id === expiryId) ?? EXPIRIES.find((e) => e.id === DEFAULT_EXPIRY)!;
  const uses = USES.find((u) => u.id === usesId) ?? USES.find((u) => u.id === DEFAULT_USES)!;
  return { expires_in_s: expiry.seconds, never: expiry.id === 'never', max_uses: uses.uses };
}

// --- what a preview's numbers read as ---------------------------------------

export type Expiry = { kind: 'never' } | { kind: 'at'; date: Date } | { kind: 'unknown' };

// `expires_at` is in seconds: null is an invite that never expires; anything
// but a positive finite number, or a date a clock cannot hold, is unknown.
export function expiryOf(expiresAt: unknown): Expiry {
  if (expiresAt === null || expiresAt === undefined) return { kind: 'never' };
  if (typeof expiresAt !== 'number' || !Number.isFinite(expiresAt) || expiresAt <= 0) return { kind: 'unknown' };
  const date = new Date(expiresAt * 1000);
  return Number.isNaN(date.getTime()) ? { kind: 'unknown' } : { kind: 'at', date };
}

// A member count that can be shown: a whole number from 0 up.
export function memberCount(v: unknown): number | null {
  return typeof v === 'number' && Number.isSafeInteger(v) && v >= 0 ? v : null;
}

// --- a guild's file size ----------------------------------------------------

const SIZE_STEPS = [10, 25, 50, 100, 200];

const positive = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v > 0;

export interface SizeChoices {
  options: number[]; // ascending
  shown: number;
  hostMax: number;
}

// None until the host's limit is known.
export function sizeChoices(hostMax: number | null | undefined, current: number | null | undefined): SizeChoices | null {
  if (!positive(hostMax)) return null;
  const options = new Set(SIZE_STEPS.filter((v) => v <= hostMax));
  options.add(hostMax);
  if (positive(current) && current <= hostMax) options.add(current);
  const shown = positive(current) && current < hostMax ? current : hostMax;
  return { options: [...options].sort((a, b) => a - b), shown, hostMax };
}

// What guild.update carries for a chosen size: the host's own value goes
// back to its default.
export const sizeToSend = (chosen: number, hostMax: number): number | null => (chosen === hostMax ? null : chosen);

// A host that answers another size than the one sent keeps no size per guild.
export function sizeUnsupported(sent: number | null, answered: unknown): boolean {
  const got = typeof answered === 'number' ? answered : null;
  return got !== sent;
}

// --- editing a channel or category ------------------------------------------

export interface ChannelFields {
  name: string;
  color: string | null;
  categoryId: string | null;
  readOnly: boolean;
}

export type EditStep =
  | { step: 'update'; name: string | null; read_only?: boolean }
  | { step: 'color'; color: string | null }
  | { step: 'move'; category_id: string | null };

// The requests of an edit, in the order they are sent: the name and
// read-only switch together, then the colour, then the category. Only what
// changed; none when nothing did.
export function editSteps(before: ChannelFields, after: ChannelFields): EditStep[] {
  const steps: EditStep[] = [];
  const renamed = after.name !== before.name;
  const readOnly = after.readOnly !== before.readOnly;
  if (renamed || readOnly) {
    const s: EditStep = { step: 'update', name: renamed ? after.name : null };
    if (readOnly) s.read_only = after.readOnly;
    steps.push(s);
  }
  if (after.color !== before.color) steps.push({ step: 'color', color: after.color });
  if (after.categoryId !== before.categoryId) steps.push({ step: 'move', category_id: after.categoryId });
  return steps;
}

export interface EditRun<E> {
  done: EditStep['step'][];
  failed: { step: EditStep['step']; error: E } | null;
}

// Sends the steps one after another until one fails; the steps already done
// are not sent again by the next run.
export async function runEdit<E>(steps: readonly EditStep[], done: readonly EditStep['step'][], send: (s: EditStep) => Promise<void>, errorOf: (e: unknown) => E): Promise<EditRun<E>> {
  const out: EditRun<E> = { done: [...done], failed: null };
  for (const s of steps) {
    if (out.done.includes(s.step)) continue;
    try {
      await send(s);
      out.done.push(s.step);
    } catch (e) {
      out.failed = { step: s.step, error: errorOf(e) };
      break;
    }
  }
  return out;
}

// --- categories -------------------------------------------------------------

export const CATEGORY_MAX = 50;
