// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { buildDiagnostics, type DiagnosticsInput } from './diagnostics';

const base: DiagnosticsInput = {
  appInfo: { version: '0.1.3', test_hooks: false, webview2_version: '131.0.6778.85' },
  platform: { name: 'Linux', version: '6.1.0' },
  uiLanguage: 'fr',
  profileState: 'logged_in',
  lastError: null,
  now: new Date('2026-03-01T10:20:30.456Z'),
};

const line = (text: string, name: string) => text.split('\n').find((l) => l.startsWith(`${name}: `)) ?? null;

describe('diagnostics', () => {
  it('is the golden text, with English line names whatever the UI language', () => {
    expect(buildDiagnostics(base)).toBe(
      ['Brindle diagnostics', 'app_version: 0.1.3', 'build: release', 'windows: unknown', 'webview2: 131.0.6778.85', 'ui_language: fr', 'profile_state: logged_in', 'last_error: none', 'made_utc: 2026-03-01T10:20:30Z'].join('\n'),
    );
  });

  it('with the voice lines', () => {
    const text = buildDiagnostics({ ...base, voicePath: 'relay', pingMs: 41.6, instanceMs: 120, lastError: 'voice.error.mic_blocked' });
    expect(text.split('\n').slice(7)).toEqual(['voice_path: relay', 'ping_ms: 42', 'instance_ms: 120', 'last_error: voice.error.mic_blocked', 'made_utc: 2026-03-01T10:20:30Z']);
  });

  it.each([
    ['Windows 15.0.0', { name: 'Windows', version: '15.0.0' }, '11 (platform 15.0.0)'],
    ['Windows 13', { name: 'Windows', version: '13' }, '11 (platform 13)'],
    ['Windows 12.9', { name: 'Windows', version: '12.9' }, '10 (platform 12.9)'],
    ['Windows 0.1', { name: 'Windows', version: '0.1' }, 'older than 10 (platform 0.1)'],
    ['Windows abc', { name: 'Windows', version: 'abc' }, 'unknown'],
    ['Windows 1.2.3.4.5', { name: 'Windows', version: '1.2.3.4.5' }, 'unknown'],
    ['Linux', { name: 'Linux', version: '6.1.0' }, 'unknown'],
    ['nothing', null, 'unknown'],
  ])('windows line for %s', (_n, platform, want) => {
    expect(line(buildDiagnostics({ ...base, platform }), 'windows')).toBe(`windows: ${want}`);
  });

  it.each([
    ['firstStart.wer.error', 'firstStart.wer.error'],
    ['importOld.error.copy_failed', 'importOld.error.copy_failed'],
    ['errors.server.rate_limited', 'errors.server.rate_limited'],
    ['a key with a space', 'none'],
    ['Errors.generic', 'none'],
    ['a.b.c.d.e.f.g', 'none'],
  ])('last error %s', (key, want) => {
    expect(line(buildDiagnostics({ ...base, lastError: key }), 'last_error')).toBe(`last_error: ${want}`);
  });

  it.each([
    ['ping 3,600,000 ms left out', { pingMs: 3_600_000 }, 'ping_ms', null],
    ['ping 3,599,999 ms kept', { pingMs: 3_599_999 }, 'ping_ms', 'ping_ms: 3599999'],
    ['a negative instance time left out', { instanceMs: -1 }, 'instance_ms', null],
    ['an unknown voice path', { voicePath: 'carrier pigeon' }, 'voice_path', 'voice_path: unknown'],
    ['no app info', { appInfo: null }, 'build', 'build: unknown'],
    ['a test build', { appInfo: { ...base.appInfo, test_hooks: true } }, 'build', 'build: test'],
    ['a long version', { appInfo: { ...base.appInfo, version: '1'.repeat(41) } }, 'app_version', 'app_version: unknown'],
    ['a strange profile state', { profileState: '<b>' }, 'profile_state', 'profile_state: unknown'],
  ] as [string, Partial<DiagnosticsInput>, string, string | null][])('%s', (_n, over, name, want) => {
    expect(line(buildDiagnostics({ ...base, ...over }), name)).toBe(want);
  });

  it('replaces everything outside printable ASCII', () => {
    const text = buildDiagnostics({ ...base, uiLanguage: 'fr\u00e9\u200b\t' });
    expect(line(text, 'ui_language')).toBe('ui_language: fr???');
    expect(/^[\x20-\x7e\n]*$/.test(text)).toBe(true);
  });
});
