// Microphones and outputs: the one-time access question, the lists, and the
// choice kept in the profile settings.
import { appStore, setSettings } from '../../app/store';
import { coreCall } from '../../bridge/core';
import type { Settings } from '../../bridge/types';
import { mediaErrorName } from './classify';
import { deviceStore, type Device, type DeviceState, type MicPermission } from './store';

const HIDDEN_IDS = new Set(['', 'default', 'communications']);

export function deviceLists(all: readonly MediaDeviceInfo[]): Pick<DeviceState, 'mics' | 'speakers' | 'labelled'> {
  const mics: Device[] = [];
  const speakers: Device[] = [];
  const seen = new Set<string>();
  let labelled = false;
  for (const d of all) {
    if (d.kind !== 'audioinput' && d.kind !== 'audiooutput') continue;
    if (d.label) labelled = true;
    if (HIDDEN_IDS.has(d.deviceId) || seen.has(`${d.kind}|${d.deviceId}`)) continue;
    seen.add(`${d.kind}|${d.deviceId}`);
    (d.kind === 'audioinput' ? mics : speakers).push({ deviceId: d.deviceId, label: d.label });
  }
  return { mics, speakers, labelled };
}

export function permissionOf(e: unknown): MicPermission {
  switch (mediaErrorName(e)) {
    case 'NotAllowedError':
    case 'PermissionDeniedError':
    case 'SecurityError':
      return 'blocked';
    case 'NotFoundError':
    case 'DevicesNotFoundError':
    case 'OverconstrainedError':
      return 'missing';
    case 'NotReadableError':
    case 'TrackStartError':
    case 'AbortError':
      return 'busy';
    default:
      return 'error';
  }
}

let asked: Promise<void> | null = null;
let watching = false;

export async function listDevices(): Promise<void> {
  const md = navigator.mediaDevices;
  if (!md?.enumerateDevices) return;
  const all = await md.enumerateDevices().catch(() => [] as MediaDeviceInfo[]);
  deviceStore.set((s) => ({ ...s, ...deviceLists(all) }));
}

// Asks for microphone access once (the capture stops at once), then lists.
export function prepareDevices(again = false): Promise<void> {
  if (asked && !again) return asked;
  asked = (async () => {
    const md = navigator.mediaDevices;
    if (!md?.getUserMedia) {
      deviceStore.set((s) => ({ ...s, permission: 'error' }));
      return;
    }
    if (!watching) {
      watching = true;
      md.addEventListener?.('devicechange', () => void listDevices());
    }
    let permission: MicPermission = 'granted';
    try {
      const s = await md.getUserMedia({ audio: true });
      for (const t of s.getTracks()) t.stop();
    } catch (e) {
      permission = permissionOf(e);
    }
    deviceStore.set((s) => ({ ...s, permission }));
    await listDevices();
  })();
  return asked;
}

// The stored choice, dropped (default device) when it is known to be gone.
export function chosen(kind: 'mic' | 'speaker', settings: Settings | null = appStore.get().settings, d: DeviceState = deviceStore.get()): string | null {
  const id = (kind === 'mic' ? settings?.mic_device_id : settings?.speaker_device_id) ?? null;
  if (!id) return null;
  const list = kind === 'mic' ? d.mics : d.speakers;
  if (d.labelled && !list.some((x) => x.deviceId === id)) return null;
  return id;
}

type Sinkable = { setSinkId?: (id: string) => Promise<void> };

export async function applySink(el: Sinkable, id: string | null): Promise<void> {
  if (typeof el.setSinkId !== 'function') return;
  try {
    await el.setSinkId(id ?? '');
  } catch {
    await el.setSinkId('').catch(() => {});
  }
}

// Stores a choice ("" is the default device). For the output, the page's
// audio follows first and goes back when storing fails.
export async function chooseDevice(kind: 'mic' | 'speaker', id: string, hooks: { switchRoom: (id: string) => Promise<void>; outputs: (id: string | null) => void }): Promise<boolean> {
  const before = chosen(kind);
  if (kind === 'speaker') hooks.outputs(id || null);
  await hooks.switchRoom(id).catch(() => {});
  try {
    const patch = { language: null, mic_device_id: kind === 'mic' ? id : null, speaker_device_id: kind === 'speaker' ? id : null };
    setSettings(await coreCall<Settings>({ op: 'settings.set', patch }));
    return true;
  } catch {
    if (kind === 'speaker') hooks.outputs(before);
    return false;
  }
}
