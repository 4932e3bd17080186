// Core requests through `core_call`, and what their failures become.
import { shellInvoke } from './ipc';
import { hasKey } from '../i18n/i18n';

export const CORE_ERROR_CODES = [
  'server',
  'network',
  'timeout',
  'tls_untrusted',
  'pin_mismatch',
  'instance_changed',
  'link_invalid',
  'needs_full_link',
  'needs_signup',
  'password_too_short',
  'not_logged_in',
  'profile_bound_other',
  'profile_damaged',
  'profile_older_copy',
  'profile_replaced',
  'profile_locked',
  'host_unknown',
  'not_in_voice',
  'mic_unavailable',
  'bad_request',
  'not_implemented',
  'internal',
  'cancelled',
] as const;

export type CoreErrorCode = (typeof CORE_ERROR_CODES)[number];

export interface CoreError {
  code: CoreErrorCode;
  server: string | null;
  detail: string | null;
}

const knownCodes: ReadonlySet<string> = new Set(CORE_ERROR_CODES);

export class CoreCallError extends Error {
  override readonly name = 'CoreCallError';
  readonly error: CoreError;

  constructor(error: CoreError) {
    super(error.server ? `${error.code} (${error.server})` : error.code);
    this.error = error;
  }

  get code(): CoreErrorCode {
    return this.error.code;
  }

  get server(): string | null {
    return this.error.server;
  }
}

export const OUTSIDE_DETAIL = 'outside the Brindle window';
export const UNKNOWN_IPC_FAILURE = 'unknown IPC failure';

// Whatever the shell rejected with, as the core's error record.
export function normaliseCoreError(reason: unknown): CoreError {
  if (reason instanceof CoreCallError) return reason.error;
  if (typeof reason === 'object' && reason !== null && !(reason instanceof Error)) {
    const r = reason as Record<string, unknown>;
    if (typeof r.code === 'string' && knownCodes.has(r.code)) {
      return {
        code: r.code as CoreErrorCode,
        server: typeof r.server === 'string' ? r.server : null,
        detail: typeof r.detail === 'string' ? r.detail : null,
      };
    }
  }
  let detail = UNKNOWN_IPC_FAILURE;
  if (typeof reason === 'string') detail = reason;
  else if (reason instanceof Error && reason.message !== '') detail = reason.message;
  return { code: 'internal', server: null, detail };
}

export type CoreRequest = { op: string } & Record<string, unknown>;

export async function coreCall<T = unknown>(req: CoreRequest): Promise<T> {
  const invoke = shellInvoke();
  if (!invoke) throw new CoreCallError({ code: 'internal', server: null, detail: OUTSIDE_DETAIL });
  try {
    return (await invoke('core_call', { req })) as T;
  } catch (e) {
    throw new CoreCallError(normaliseCoreError(e));
  }
}

export function errorOf(e: unknown): CoreError {
  return normaliseCoreError(e);
}

export function errorKey(error: CoreError): string {
  if (error.code === 'server' && error.server) return `errors.server.${error.server}`;
  return `errors.${error.code}`;
}

// The key a screen shows for an error: its own texts first, the shared ones
// next, its generic text last.
export function featureErrorKey(namespace: string, error: CoreError): string {
  const tries = [
    ...(error.server ? [`${namespace}.error.${error.server}`] : []),
    `${namespace}.error.${error.code}`,
    errorKey(error),
  ];
  return tries.find(hasKey) ?? `${namespace}.error.generic`;
}

// The key shown for a shared error; keys without a text read as the generic one.
export function sharedErrorKey(error: CoreError): string {
  const key = errorKey(error);
  return hasKey(key) ? key : 'errors.generic';
}

export interface ErrorDisplay {
  key: string;
  vars?: Record<string, unknown>;
}

// Segments after the first character may hold upper case (importOld.*,
// firstStart.*); only keys the catalog has are kept.
export const LAST_ERROR_KEY = /^[a-z][a-zA-Z0-9_]*(\.[a-z0-9_-][a-zA-Z0-9_-]*){0,4}$/;

let lastError: string | null = null;

export function recordErrorKey(key: string): void {
  if (LAST_ERROR_KEY.test(key) && hasKey(key)) lastError = key;
}

export function lastErrorKey(): string | null {
  return lastError;
}
