// @vitest-environment node
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { applyLanguage } from '../../i18n/i18n';
import { appStore } from '../../app/store';
import { deviceLists, chosen, chooseDevice, permissionOf } from './devices';
import { keyName } from './keys';
import type { DeviceState } from './store';
import * as core from '../../bridge/core';

const dev = (kind: MediaDeviceKind, deviceId: string, label = '') => ({ kind, deviceId, label, groupId: '', toJSON: () => ({}) }) as MediaDeviceInfo;

describe('device lists', () => {
  it('keep inputs and outputs, without the default, communications, empty or repeated ids', () => {
    const got = deviceLists([
      dev('audioinput', 'default', 'Default - Mic A'),
      dev('audioinput', 'communications', 'Comms'),
      dev('audioinput', 'a', 'Mic A'),
      dev('audioinput', 'a', 'Mic A again'),
      dev('audioinput', ''),
      dev('videoinput', 'cam', 'Camera'),
      dev('audiooutput', 'default', 'Default'),
      dev('audiooutput', 'o', 'Speakers'),
    ]);
    expect(got).toEqual({ mics: [{ deviceId: 'a', label: 'Mic A' }], speakers: [{ deviceId: 'o', label: 'Speakers' }], labelled: true });
    expect(deviceLists([dev('audioinput', 'x')]).labelled).toBe(false);
  });

  const state = (over: Partial<DeviceState>): DeviceState => ({ mics: [{ deviceId: 'a', label: 'A' }], speakers: [], labelled: true, permission: 'granted', quick: null, ...over });
  it.each([
    ['a stored microphone that is present', 'a', state({}), 'a'],
    ['a stored microphone that is gone, labels known', 'gone', state({}), null],
    ['a stored microphone, labels not known yet', 'gone', state({ labelled: false }), 'gone'],
    ['no choice', null, state({}), null],
    ['the empty choice (default device)', '', state({}), null],
  ] as const)('%s', (_, id, d, want) => {
    expect(chosen('mic', { language: 'system', mic_device_id: id, speaker_device_id: null }, d)).toBe(want);
  });

  it.each([
    ['NotAllowedError', 'blocked'],
    ['SecurityError', 'blocked'],
    ['NotFoundError', 'missing'],
    ['OverconstrainedError', 'missing'],
    ['NotReadableError', 'busy'],
    ['TypeError', 'error'],
  ] as const)('a capture failing with %s reads as %s', (name, want) => {
    expect(permissionOf(Object.assign(new Error(), { name }))).toBe(want);
  });
});

describe('choosing a device', () => {
  afterEach(() => appStore.set((s) => ({ ...s, settings: null })));

  it('stores the choice, the default as the empty text, and puts the output back when storing fails', async () => {
    appStore.set((s) => ({ ...s, settings: { language: 'system', mic_device_id: null, speaker_device_id: 'old' } }));
    const sent: unknown[] = [];
    const spy = vi.spyOn(core, 'coreCall').mockImplementation(async (req) => {
      sent.push(req);
      if ((req.patch as { speaker_device_id?: string }).speaker_device_id === 'bad') throw new core.CoreCallError({ code: 'bad_request', server: null, detail: 'device id too long' });
      return { language: 'system', mic_device_id: (req.patch as { mic_device_id: string | null }).mic_device_id, speaker_device_id: 'old' };
    });
    const outputs: (string | null)[] = [];
    const switched: string[] = [];
    const hooks = { switchRoom: async (id: string) => void switched.push(id), outputs: (id: string | null) => void outputs.push(id) };
    expect(await chooseDevice('mic', '', hooks)).toBe(true);
    expect(sent.at(-1)).toEqual({ op: 'settings.set', patch: { language: null, mic_device_id: '', speaker_device_id: null } });
    expect(await chooseDevice('speaker', 'bad', hooks)).toBe(false);
    expect(outputs).toEqual(['bad', 'old']);
    expect(switched).toEqual(['', 'bad']);
    spy.mockRestore();
  });
});

describe('key names', () => {
  beforeAll(() => applyLanguage('en'));
  const layout = new Map([['KeyQ', 'a'], ['Semicolon', 'm']]);
  it.each([
    ['Digit7', null, '7'],
    ['Numpad4', null, 'Num 4'],
    ['NumpadAdd', null, 'Num +'],
    ['KeyQ', layout, 'A'],
    ['KeyQ', null, 'Q'],
    ['ControlLeft', null, 'Left Ctrl'],
    ['Space', null, 'Space'],
    ['F13', null, 'F13'],
  ] as const)('%s', (code, map, want) => expect(keyName(code, map)).toBe(want));
});

