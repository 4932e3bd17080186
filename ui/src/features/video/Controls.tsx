// The video buttons of the user bar, the video options, the notices and the
// error box.
import { useRef, useState } from 'react';
import { ScreenShare, ScreenShareOff, SlidersHorizontal, Video, VideoOff, Volume2, VolumeX, AlertTriangle } from 'lucide-react';
import { useStore } from '../../app/observable';
import { openCameraSettings } from '../../bridge/ipc';
import { currentLanguage } from '../../i18n/i18n';
import { useT } from '../../i18n/useT';
import { Popover } from '../../ui/Popover';
import { Tooltip } from '../../ui/Tooltip';
import { heavyMbps, SCREEN_PRESET_NAMES } from './model';
import { video } from './runtime';

function useNotices(): { key: string; params?: Record<string, unknown> }[] {
  const s = useStore(video.store);
  const out: { key: string; params?: Record<string, unknown> }[] = [];
  if (s.deafened && s.tiles.some((x) => !x.local)) out.push({ key: 'video.notice.deafened' });
  if (s.screen === 'on' || s.screen === 'stopping') {
    if (s.screenSurface === 'window') {
      out.push({ key: 'video.notice.sharing_window' });
      if (s.prefs.shareSound) out.push({ key: 'video.notice.window_no_sound' });
    } else out.push({ key: 'video.notice.sharing_screen' });
    if (s.screenPlan?.heavy) out.push({ key: 'video.notice.heavy', params: { mbps: heavyMbps(s.screenPlan.maxBitrate) } });
    if (s.presetPending) out.push({ key: 'video.preset.pending' });
  }
  return out;
}

function ErrorBox() {
  const t = useT();
  const code = useStore(video.store, (s) => s.error);
  if (!code) return null;
  return (
    <div className="voice-error video-error" role="alert" data-testid="video-error" data-code={code}>
      <AlertTriangle size={16} aria-hidden="true" />
      <p>{t(`video.error.${code}`)}</p>
      <div className="voice-error-actions">
        {code === 'camera_denied' ? (
          <button type="button" className="button button-secondary button-sm" data-testid="video-open-camera-settings" onClick={() => void openCameraSettings(currentLanguage())}>
            {t('video.error.open_camera_settings')}
          </button>
        ) : null}
        <button type="button" className="button button-quiet button-sm" data-testid="video-error-dismiss" onClick={() => video.dismiss()}>
          {t('video.action.dismiss')}
        </button>
      </div>
    </div>
  );
}

function Options({ anchor, onClose }: { anchor: HTMLElement; onClose: () => void }) {
  const t = useT();
  const prefs = useStore(video.store, (s) => s.prefs);
  const sharing = useStore(video.store, (s) => s.screen !== 'off');
  return (
    <Popover anchor={anchor} onClose={onClose} placement="top-start" label={t('video.action.options')}>
      <div className="video-options" data-testid="video-options">
        <p className="voice-quick-title">{t('video.settings.screen_quality')}</p>
        {SCREEN_PRESET_NAMES.map((p) => (
          <label key={p} className="check">
            <input type="radio" name="video-options-preset" checked={prefs.screenPreset === p} onChange={() => video.setPrefs({ screenPreset: p })} />
            {t(`video.preset.${p}`)}
          </label>
        ))}
        <label className="check">
          <input type="checkbox" checked={prefs.shareSound} disabled={sharing} onChange={(e) => video.setPrefs({ shareSound: e.target.checked })} data-testid="video-options-sound" />
          {t('video.settings.share_audio')}
        </label>
      </div>
    </Popover>
  );
}

export function VideoControls() {
  const t = useT();
  const s = useStore(video.store);
  const notices = useNotices();
  const optionsRef = useRef<HTMLButtonElement>(null);
  const [options, setOptions] = useState(false);
  if (!s.attached) return null;
  const camOn = s.camera === 'on' || s.camera === 'stopping';
  const screenOn = s.screen === 'on' || s.screen === 'stopping';
  const camLabel = t(camOn ? 'video.action.camera_off' : 'video.action.camera_on');
  const screenLabel = t(screenOn ? 'video.action.screen_off' : 'video.action.screen_on');
  const soundLabel = t(s.prefs.shareSound ? 'video.share_sound.tip_on' : 'video.share_sound.tip_off');
  return (
    <div className="video-controls" data-testid="video-controls">
      {notices.length ? (
        <ul className="video-notices" data-testid="video-notices">
          {notices.map((n) => (
            <li key={n.key} data-key={n.key}>
              {t(n.key, n.params)}
            </li>
          ))}
        </ul>
      ) : null}
      <ErrorBox />
      <div className="video-buttons">
        <Tooltip label={camLabel}>
          <button type="button" className="icon-button" aria-label={camLabel} aria-pressed={camOn} aria-busy={s.camera === 'starting' || s.camera === 'stopping'} data-state={s.camera} data-testid="video-camera" onClick={() => void video.toggleCamera()}>
            {camOn ? <Video size={16} aria-hidden="true" /> : <VideoOff size={16} aria-hidden="true" />}
          </button>
        </Tooltip>
        <Tooltip label={screenLabel}>
          <button type="button" className="icon-button" aria-label={screenLabel} aria-pressed={screenOn} aria-busy={s.screen === 'starting' || s.screen === 'stopping'} data-state={s.screen} data-testid="video-screen" onClick={() => void video.toggleScreen()}>
            {screenOn ? <ScreenShareOff size={16} aria-hidden="true" /> : <ScreenShare size={16} aria-hidden="true" />}
          </button>
        </Tooltip>
        <Tooltip label={soundLabel}>
          <button type="button" className="icon-button" aria-label={t('video.share_sound.name')} aria-pressed={s.prefs.shareSound} disabled={s.screen !== 'off'} data-testid="video-share-sound" onClick={() => video.setPrefs({ shareSound: !s.prefs.shareSound })}>
            {s.prefs.shareSound ? <Volume2 size={16} aria-hidden="true" /> : <VolumeX size={16} aria-hidden="true" />}
          </button>
        </Tooltip>
        <Tooltip label={t('video.action.options')}>
          <button ref={optionsRef} type="button" className="icon-button" aria-label={t('video.action.options')} aria-expanded={options} data-testid="video-options-button" onClick={() => setOptions((o) => !o)}>
            <SlidersHorizontal size={16} aria-hidden="true" />
          </button>
        </Tooltip>
      </div>
      {options && optionsRef.current ? <Options anchor={optionsRef.current} onClose={() => setOptions(false)} /> : null}
    </div>
  );
}
