import { act, cleanup, render } from '@testing-library/react';
import { Profiler } from 'react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { updatePrefs } from '../../bridge/prefs';
import { applyLanguage } from '../../i18n/i18n';
import { UserBarVoice, VoicePanel } from './Panels';
import { controller } from './runtime';
import { initialSession, type VoiceSessionState } from './store';

const CONNECTED: VoiceSessionState = {
  ...initialSession(false, false),
  phase: 'connected',
  target: { guild: { host: 'https://guilds.test', guild_id: 'G1' }, channelId: 'V1' },
  identity: 'me',
  subscribed: { a: true, b: true },
};

// How often the panel and the user bar are drawn again after `patch`.
function drawsAfter(patch: Partial<VoiceSessionState>): { panel: number; bar: number } {
  const n = { panel: 0, bar: 0 };
  act(() => controller.store.set(CONNECTED));
  const { unmount } = render(
    <>
      <Profiler id="panel" onRender={() => void (n.panel += 1)}>
        <VoicePanel />
      </Profiler>
      <Profiler id="bar" onRender={() => void (n.bar += 1)}>
        <UserBarVoice />
      </Profiler>
    </>,
  );
  n.panel = 0;
  n.bar = 0;
  act(() => controller.store.set({ ...controller.store.get(), ...patch }));
  unmount();
  return n;
}

beforeAll(() => applyLanguage('en'));
afterEach(() => {
  cleanup();
  act(() => controller.store.set(initialSession(false, false)));
  updatePrefs({ inputMode: 'vad' });
});

describe('what a session change draws again', () => {
  // the levels change several times a second in a call: neither the panel
  // nor the user bar may be drawn for them
  it.each<[string, Partial<VoiceSessionState>, { panel: number; bar: number }]>([
    ['a remote speaker starts', { levelSpeaking: { a: true } }, { panel: 0, bar: 0 }],
    ['a subscription arrives', { subscribed: { a: true, b: true, c: true } }, { panel: 0, bar: 0 }],
    ['a volume is set for someone', { customOutput: { a: true } }, { panel: 0, bar: 0 }],
    ['the gate opens while quiet', { onAir: true }, { panel: 0, bar: 0 }],
    ['this user speaks on air', { onAir: true, localSpeaking: true }, { panel: 0, bar: 1 }],
    ['this user mutes', { selfMute: true }, { panel: 0, bar: 1 }],
    ['the latency changes', { latency: { tier: 'green', rttMs: 40, source: 'ice', detail: { type: 'host', protocol: 'udp' } } }, { panel: 1, bar: 0 }],
    ['the server mutes', { serverMuted: true }, { panel: 1, bar: 0 }],
    ['the room reconnects', { lkReconnecting: true }, { panel: 1, bar: 0 }],
  ])('%s', (_, patch, want) => {
    expect(drawsAfter(patch)).toEqual(want);
  });

  it('push-to-talk shows the gate in the panel', () => {
    updatePrefs({ inputMode: 'ptt' });
    expect(drawsAfter({ onAir: true })).toEqual({ panel: 1, bar: 0 });
  });
});
