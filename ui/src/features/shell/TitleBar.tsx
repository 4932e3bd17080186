// The window's own title bar: brand, drag region, streamer chip and the
// three window buttons, driving the window through the shell.
import { useEffect, type MouseEvent as ReactMouseEvent } from 'react';
import { useStore } from '../../app/observable';
import { windowControl, type WindowAction } from '../../bridge/ipc';
import { useT } from '../../i18n/useT';
import { Tooltip } from '../../ui/Tooltip';
import { useStreamer } from '../accounts/shared';
import { startWindowState, windowStore } from './windowState';

export const TITLEBAR_HEIGHT = 32;

const INTERACTIVE = 'button, a, input, select, textarea, [data-no-drag]';

// What a press on the bar sends: nothing on its controls, the system menu for
// a right click, maximise for a double click, else a drag.
export function pressAction(ev: { button: number; detail: number; target: EventTarget | null }): WindowAction | null {
  const t = ev.target;
  if (t instanceof Element && t.closest(INTERACTIVE)) return null;
  if (ev.button === 2) return 'system_menu';
  if (ev.button !== 0) return null;
  return ev.detail === 2 ? 'toggle_maximize' : 'start_drag';
}

const Glyph = ({ children }: { children: React.ReactNode }) => (
  <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1">
    {children}
  </svg>
);

function WindowButton({ label, action, testId, children, danger = false }: { label: string; action: WindowAction; testId: string; children: React.ReactNode; danger?: boolean }) {
  return (
    <Tooltip label={label} placement="bottom">
      <button type="button" tabIndex={-1} aria-label={label} className={`titlebar-button${danger ? ' titlebar-close' : ''}`} data-testid={testId} onClick={() => void windowControl(action)}>
        {children}
      </button>
    </Tooltip>
  );
}

export function TitleBar() {
  const t = useT();
  const { maximized, focused, systemCaption } = useStore(windowStore);
  const streamer = useStreamer();
  useEffect(() => startWindowState(), []);

  const onMouseDown = (ev: ReactMouseEvent) => {
    if (systemCaption) return;
    const action = pressAction({ button: ev.button, detail: ev.detail, target: ev.target });
    if (!action) return;
    ev.preventDefault();
    void windowControl(action);
  };
  const onContextMenu = (ev: ReactMouseEvent) => {
    if (!systemCaption && pressAction({ button: 2, detail: 1, target: ev.target })) ev.preventDefault();
  };

  return (
    <header
      className="titlebar"
      role="banner"
      aria-label={t('titlebar.label')}
      data-testid="titlebar"
      data-focused={focused ? 'true' : 'false'}
      data-maximized={maximized ? 'true' : 'false'}
      data-system-caption={systemCaption ? 'true' : undefined}
      onMouseDown={onMouseDown}
      onContextMenu={onContextMenu}
    >
      <div className="titlebar-brand">
        <span className="titlebar-mark" aria-hidden="true" />
        <span className="titlebar-name">{t('app.name')}</span>
      </div>
      {systemCaption ? <div className="titlebar-fill" /> : <div className="titlebar-drag" data-testid="titlebar-drag" />}
      {streamer ? (
        <Tooltip label={t('titlebar.streamer_hint')} placement="bottom">
          <span className="titlebar-streamer" data-no-drag tabIndex={0} data-testid="titlebar-streamer">
            {t('titlebar.streamer')}
          </span>
        </Tooltip>
      ) : null}
      {systemCaption ? null : (
        <div className="titlebar-buttons">
          <WindowButton label={t('titlebar.minimize')} action="minimize" testId="titlebar-minimize">
            <Glyph>
              <path d="M0 5.5h10" />
            </Glyph>
          </WindowButton>
          <WindowButton label={t(maximized ? 'titlebar.restore' : 'titlebar.maximize')} action="toggle_maximize" testId="titlebar-maximize">
            <Glyph>
              {maximized ? (
                <>
                  <rect x="0.5" y="2.5" width="7" height="7" />
                  <path d="M2.5 2.5V0.5h7v7h-2" />
                </>
              ) : (
                <rect x="0.5" y="0.5" width="9" height="9" />
              )}
            </Glyph>
          </WindowButton>
          <WindowButton label={t('titlebar.close')} action="close" testId="titlebar-close" danger>
            <Glyph>
              <path d="M0.5 0.5l9 9M9.5 0.5l-9 9" />
            </Glyph>
          </WindowButton>
        </div>
      )}
    </header>
  );
}
