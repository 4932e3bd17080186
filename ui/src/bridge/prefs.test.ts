import { describe, expect, it, beforeEach } from 'vitest';
import { DEFAULT_PREFS, normalisePrefs, readPrefs, streamerActive, updatePrefs, prefsStore } from './prefs';

describe('preferences record', () => {
  const cases: { name: string; stored: Record<string, unknown>; expect: Partial<typeof DEFAULT_PREFS> }[] = [
    { name: 'zoom rounds to tens', stored: { zoomPct: 137 }, expect: { zoomPct: 140 } },
    { name: 'zoom clamps high', stored: { zoomPct: 999 }, expect: { zoomPct: 200 } },
    { name: 'zoom clamps low', stored: { zoomPct: 12 }, expect: { zoomPct: 80 } },
    { name: 'zoom as text is refused', stored: { zoomPct: '120' }, expect: { zoomPct: 100 } },
    { name: 'non-finite number', stored: { vadThreshold: Infinity, soundsVolume: NaN }, expect: { vadThreshold: 30, soundsVolume: 60 } },
    { name: 'unknown theme', stored: { theme: 'purple' }, expect: { theme: 'indigo' } },
    { name: 'known theme kept', stored: { theme: 'teal' }, expect: { theme: 'teal' } },
    { name: 'ptt key with a plus', stored: { pttKey: 'Ctrl+K' }, expect: { pttKey: null } },
    { name: 'ptt key too long', stored: { pttKey: 'K'.repeat(33) }, expect: { pttKey: null } },
    { name: 'ptt key kept', stored: { pttKey: 'KeyV' }, expect: { pttKey: 'KeyV' } },
    { name: 'boolean as text', stored: { spellcheck: 'false' }, expect: { spellcheck: true } },
    { name: 'split clamps', stored: { stageSplitPct: 95.6 }, expect: { stageSplitPct: 80 } },
    { name: 'mic gain low bound', stored: { micGainPct: 10 }, expect: { micGainPct: 50 } },
    { name: 'release rounds to ms', stored: { pttReleaseMs: 250.4 }, expect: { pttReleaseMs: 250 } },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const p = normalisePrefs(c.stored);
      expect(p).toMatchObject(c.expect);
      expect(Object.keys(p)).toEqual(Object.keys(DEFAULT_PREFS));
    });
  }

  it('holds every field with its default', () => {
    expect(Object.keys(DEFAULT_PREFS)).toHaveLength(35);
    expect(DEFAULT_PREFS).toMatchObject({ theme: 'indigo', zoomPct: 100, noiseMode: 'standard', streamerAuto: true, pttKey: null });
  });

  it('ignores inherited fields', () => {
    const proto = { theme: 'pink' };
    expect(normalisePrefs(Object.create(proto)).theme).toBe('indigo');
  });

  beforeEach(() => localStorage.clear());

  it('reads defaults from broken storage text', () => {
    localStorage.setItem('vellum.prefs.v1', '{not json');
    expect(readPrefs()).toEqual(DEFAULT_PREFS);
    localStorage.setItem('vellum.prefs.v1', '[1,2]');
    expect(readPrefs()).toEqual(DEFAULT_PREFS);
  });

  it('writes the whole normalised record on change', () => {
    updatePrefs({ zoomPct: 133, theme: 'green' });
    const stored = JSON.parse(localStorage.getItem('vellum.prefs.v1')!);
    expect(stored.zoomPct).toBe(130);
    expect(stored.theme).toBe('green');
    expect(Object.keys(stored)).toHaveLength(35);
    expect(prefsStore.get().zoomPct).toBe(130);
  });

  it('streamer mode follows the flag and screen sharing', () => {
    const p = DEFAULT_PREFS;
    expect(streamerActive({ ...p, streamerMode: false, streamerAuto: true }, false)).toBe(false);
    expect(streamerActive({ ...p, streamerMode: false, streamerAuto: true }, true)).toBe(true);
    expect(streamerActive({ ...p, streamerMode: false, streamerAuto: false }, true)).toBe(false);
    expect(streamerActive({ ...p, streamerMode: true, streamerAuto: false }, false)).toBe(true);
  });
});
