// Which voice error a failure becomes: the only codes that reach the user.
import { CoreCallError, type CoreError } from '../../bridge/core';

export const VOICE_ERROR_CODES = [
  'mic_blocked',
  'mic_busy',
  'mic_missing',
  'host_offline',
  'voice_transport',
  'tls_untrusted',
  'voice_refused',
  'channel_full',
  'permission_timeout',
  'publish_failed',
  'join_failed',
] as const;

export type VoiceErrorCode = (typeof VOICE_ERROR_CODES)[number];

export const isMicErrorCode = (c: VoiceErrorCode | null): boolean => c === 'mic_blocked' || c === 'mic_busy' || c === 'mic_missing';

const MEDIA_ERRORS: Readonly<Record<string, VoiceErrorCode>> = {
  NotAllowedError: 'mic_blocked',
  PermissionDeniedError: 'mic_blocked',
  SecurityError: 'mic_blocked',
  NotReadableError: 'mic_busy',
  TrackStartError: 'mic_busy',
  AbortError: 'mic_busy',
  NotFoundError: 'mic_missing',
  DevicesNotFoundError: 'mic_missing',
  OverconstrainedError: 'mic_missing',
};

const HOST_CODES: Readonly<Record<string, VoiceErrorCode>> = {
  voice_refused: 'voice_refused',
  missing_permission: 'voice_refused',
  banned: 'voice_refused',
  not_member: 'voice_refused',
  forbidden: 'voice_refused',
  voice_channel_full: 'channel_full',
  unavailable: 'host_offline',
  internal: 'host_offline',
};

// What the client seam throws when the media server refuses or cannot be
// reached; `notAllowed` with the HTTP status of the refusal.
export class VoiceConnectError extends Error {
  override readonly name = 'VoiceConnectError';
  constructor(
    message: string,
    readonly notAllowed: boolean,
    readonly status: number | null,
  ) {
    super(message);
  }
}

// Told by its name, so that a stand-in client can throw one too.
function isConnectRefusal(e: unknown): boolean {
  if (typeof e !== 'object' || e === null) return false;
  const c = e as { name?: unknown; notAllowed?: unknown; status?: unknown };
  return c.name === 'VoiceConnectError' && c.notAllowed === true && (c.status === 401 || c.status === 403);
}

// The browser's media error name of a failure, or null.
export function mediaErrorName(e: unknown): string | null {
  const name = typeof e === 'object' && e !== null ? (e as { name?: unknown }).name : undefined;
  return typeof name === 'string' && Object.hasOwn(MEDIA_ERRORS, name) ? name : null;
}

export function classifyCoreError(error: CoreError): VoiceErrorCode {
  switch (error.code) {
    case 'tls_untrusted':
      return 'tls_untrusted';
    case 'network':
    case 'timeout':
    case 'host_unknown':
      return 'host_offline';
    case 'mic_unavailable':
      return 'mic_blocked';
    case 'server':
      return (error.server && HOST_CODES[error.server]) || 'join_failed';
    default:
      return 'join_failed';
  }
}

export function classify(e: unknown): VoiceErrorCode {
  const media = mediaErrorName(e);
  if (media) return MEDIA_ERRORS[media]!;
  if (isConnectRefusal(e)) return 'voice_refused';
  if (e instanceof CoreCallError) return classifyCoreError(e.error);
  return 'voice_transport';
}
