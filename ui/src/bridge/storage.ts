// Local storage that never throws: a storage that is missing, full or refused
// reads as empty and swallows writes.

function area(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function storageGet(key: string): string | null {
  try {
    return area()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function storageSet(key: string, value: string): void {
  try {
    area()?.setItem(key, value);
  } catch {
    // a full or refused storage keeps what it had
  }
}

export function storageRemove(key: string): void {
  try {
    area()?.removeItem(key);
  } catch {
    // as above
  }
}

export const StorageKeys = {
  lang: 'vellum.lang',
  prefs: 'vellum.prefs.v1',
  accountPrefix: 'vellum.acct.v1.',
  updateAutotry: 'vellum.update.autotry',
  videoPrefs: 'vellum.video.prefs',
  membersAuto: 'vellum.shell.membersAuto',
} as const;

export function accountKey(origin: string, accountId: string): string {
  return `${StorageKeys.accountPrefix}${origin}|${accountId}`;
}
