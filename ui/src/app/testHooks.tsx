// Test hooks, only when the shell runs with them: lets the page tests raise
// toasts and a dialog holding a tooltip without a screen that does.
import { useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { showToast, type Tone } from '../ui/toasts';
import { Dialog } from '../ui/Dialog';
import { Tooltip } from '../ui/Tooltip';
import { Button } from '../ui/controls';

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

export function installTestHooks(): void {
  const w = window as unknown as Record<string, unknown>;
  if (w.__brindleHooks) return;
  w.__brindleHooks = Object.freeze({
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
