// Test hooks, only when the shell runs with them: lets the page tests raise
// toasts and a dialog holding a tooltip without a screen that does.
import { useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { showToast, type Tone } from '../ui/toasts';
import { Dialog } from '../ui/Dialog';
import { Tooltip } from '../ui/Tooltip';
import { Button } from '../ui/controls';
import { registerCommand } from '../features/guilds/bus';
import { setUnsaved } from '../features/accounts/unsaved';
import { setVoicePhase } from './voicePhase';
import { closeSettings, openSettings } from './store';
import { h264Offered, probeHardwareH264, probeSample } from '../features/video/codec';
import { screenConstraints, type ScreenPresetName } from '../features/video/model';

function Probe({ onDone }: { onDone: () => void }) {
  const [open, setOpen] = useState(true);
  useEffect(() => {
    if (!open) onDone();
  }, [open, onDone]);
  if (!open) return null;
  return (
    <>
      <Tooltip label="probe tooltip" delay={0}>
        <button type="button" data-testid="probe-anchor">
          anchor
        </button>
      </Tooltip>
      <Dialog title="probe" testId="probe-dialog" onClose={() => setOpen(false)} footer={<Button data-dialog-cancel>ok</Button>} />
    </>
  );
}

let bare: { root: ReturnType<typeof createRoot>; host: HTMLElement } | null = null;

export function installTestHooks(): void {
  const w = window as unknown as Record<string, unknown>;
  if (w.__brindleHooks) return;
  w.__brindleHooks = Object.freeze({
    // draws each text through the markdown renderer, one block per text
    renderMarkdown: async (sources: string[]) => {
      const { Markdown } = await import('../features/markdown');
      const host = document.createElement('div');
      host.dataset.testid = 'markdown-probe';
      document.body.appendChild(host);
      createRoot(host).render(
        <>
          {sources.map((s, i) => (
            <div key={i} data-testid="markdown-sample">
              <Markdown source={s} />
            </div>
          ))}
        </>,
      );
    },
    // records the page command's calls in window.__commandCalls instead of running its handler
    recordCommand: (name: string) => {
      const calls = ((w.__commandCalls as unknown[][] | undefined) ??= []);
      registerCommand(name, (args) => calls.push([name, Object.fromEntries(Object.entries(args).filter(([, v]) => !(v instanceof Element)))]));
    },
    // a form with unsaved changes whose save settles after `ms` and fails when asked;
    // its calls are recorded in window.__unsavedCalls
    markUnsaved: (id: string, { fail = false, ms = 0 }: { fail?: boolean; ms?: number } = {}) => {
      const log = ((w.__unsavedCalls as string[] | undefined) ??= []);
      setUnsaved(id, {
        reset: () => {
          log.push(`reset ${id}`);
          setUnsaved(id, null);
        },
        save: () =>
          new Promise<void>((resolve, reject) => {
            log.push(`save ${id}`);
            setTimeout(() => {
              if (fail) return reject(new Error('refused'));
              setUnsaved(id, null);
              resolve();
            }, ms);
          }),
      });
    },
    // the screen share's H.264 probe, run for real, with the sample it decided on
    // what a screen share asks the browser for
    videoConstraints: (preset: ScreenPresetName, sound: boolean) => ({ screen: screenConstraints(preset, sound) }),
    probeShareEncoder: async () => ({ offered: h264Offered(), hardware: await probeHardwareH264(), sample: probeSample() }),
    openSettings: (entry: string) => openSettings(entry),
    closeSettings: () => closeSettings(),
    // a settings entry's panel alone in a plain dialog: the settings window's yardstick
    openBareEntry: async (id: string) => {
      const { registry } = await import('./features');
      const { settingsEntries } = await import('./registry');
      const entry = settingsEntries(registry.features).find((e) => e.id === id);
      if (!entry || bare) return false;
      const host = document.createElement('div');
      document.body.appendChild(host);
      const root = createRoot(host);
      bare = { root, host };
      root.render(
        <Dialog title={id} testId="bare-dialog" wide>
          <div data-testid={`bare-panel-${id}`}>
            <entry.Component />
          </div>
        </Dialog>,
      );
      return true;
    },
    closeBareEntry: () => {
      if (!bare) return;
      bare.root.unmount();
      bare.host.remove();
      bare = null;
    },
    // stands for the voice controller's phase
    setVoicePhase: (phase: string) => setVoicePhase(phase),
    showToast: (key: string, tone?: Tone, timeoutMs?: number) => showToast(key, { ...(tone ? { tone } : {}), ...(timeoutMs !== undefined ? { timeoutMs } : {}) }),
    openProbe: () => {
      const host = document.createElement('div');
      host.dataset.testid = 'probe-host';
      document.body.appendChild(host);
      const root = createRoot(host);
      root.render(
        <Probe
          onDone={() => {
            queueMicrotask(() => {
              root.unmount();
              host.remove();
            });
          }}
        />,
      );
    },
  });
}
