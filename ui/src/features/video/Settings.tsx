// The video settings panel: the camera and its test preview, the qualities,
// the share's sound, watching shares and streamer mode.
import { useEffect, useRef, useState } from 'react';
import { useStore } from '../../app/observable';
import { prefsStore, updatePrefs } from '../../bridge/prefs';
import { useT } from '../../i18n/useT';
import { CAMERA_PRESETS, classifyVideoError, SCREEN_PRESET_NAMES, type CameraPresetName, type ScreenPresetName, type VideoErrorCode } from './model';
import { ARM_WAIT_MS } from './controller';
import { video } from './runtime';
import { videoArmCapture } from '../../bridge/ipc';

const CAMERA_PRESET_NAMES = Object.keys(CAMERA_PRESETS) as CameraPresetName[];

// The test preview: armed first, its own capture, stopped when the panel
// closes, the test is stopped or the camera changes.
function Preview({ deviceId }: { deviceId: string }) {
  const t = useT();
  const [on, setOn] = useState(false);
  const [error, setError] = useState<VideoErrorCode | null>(null);
  const ref = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    if (!on) return;
    let stream: MediaStream | null = null;
    let gone = false;
    void (async () => {
      let timer: ReturnType<typeof setTimeout> | undefined;
      await Promise.race([videoArmCapture('camera').catch(() => false), new Promise((r) => (timer = setTimeout(r, ARM_WAIT_MS)))]);
      clearTimeout(timer);
      if (gone) return;
      try {
        const preset = CAMERA_PRESETS[video.state.prefs.cameraPreset].capture;
        const s = await navigator.mediaDevices.getUserMedia({ video: { ...(deviceId ? { deviceId: { exact: deviceId } } : {}), width: { ideal: preset.width }, height: { ideal: preset.height }, frameRate: { ideal: preset.frameRate } }, audio: false });
        if (gone) {
          for (const tr of s.getTracks()) tr.stop();
          return;
        }
        stream = s;
        setError(null);
        if (ref.current) ref.current.srcObject = s;
        void video.refreshCameras();
      } catch (e) {
        if (gone) return;
        setError(classifyVideoError(e, 'camera'));
        setOn(false);
      }
    })();
    return () => {
      gone = true;
      for (const tr of stream?.getTracks() ?? []) tr.stop();
      if (ref.current) ref.current.srcObject = null;
    };
  }, [on, deviceId]);
  return (
    <div className="video-preview-box">
      <div className="video-preview" data-on={on ? 'true' : undefined}>
        {on ? <video ref={ref} className="video-preview-video" data-testid="video-preview" muted autoPlay playsInline /> : <span className="video-preview-empty">{t('video.settings.preview')}</span>}
      </div>
      <button type="button" className="button button-secondary button-sm" data-testid="video-preview-toggle" onClick={() => setOn((o) => !o)}>
        {t(on ? 'video.settings.preview_stop' : 'video.settings.preview_start')}
      </button>
      {error ? (
        <p className="voice-error" role="alert" data-testid="video-preview-error" data-code={error}>
          {t(`video.error.${error}`)}
        </p>
      ) : null}
    </div>
  );
}

export function VideoSettings() {
  const t = useT();
  const s = useStore(video.store);
  const prefs = useStore(prefsStore);
  useEffect(() => {
    void video.refreshCameras();
  }, []);
  const cameras = s.cameras ?? [];
  const stored = s.prefs.cameraDevice;
  const present = stored === '' || s.cameras === null || cameras.some((c) => c.deviceId === stored);
  const sharing = s.screen !== 'off';
  return (
    <div className="voice-settings video-settings" data-testid="video-settings">
      <h2>{t('video.settings.title')}</h2>
      <section>
        <div className="field">
          <label htmlFor="video-camera">{t('video.settings.camera')}</label>
          <select id="video-camera" className="select" value={stored} data-testid="video-camera-select" onChange={(e) => void video.chooseCamera(e.target.value)}>
            <option value="">{t('video.settings.default_camera')}</option>
            {cameras.map((c, i) => (
              <option key={c.deviceId} value={c.deviceId}>
                {c.label || t('video.settings.unnamed_camera', { n: i + 1 })}
              </option>
            ))}
            {!present ? <option value={stored}>{t('video.settings.missing_camera')}</option> : null}
          </select>
        </div>
        <Preview key={stored} deviceId={present ? stored : ''} />
        <div className="field">
          <label htmlFor="video-camera-quality">{t('video.settings.camera_quality')}</label>
          <select id="video-camera-quality" className="select" value={s.prefs.cameraPreset} onChange={(e) => video.setPrefs({ cameraPreset: e.target.value as CameraPresetName })}>
            {CAMERA_PRESET_NAMES.map((p) => (
              <option key={p} value={p}>
                {t(`video.preset.${p}`)}
              </option>
            ))}
          </select>
        </div>
      </section>
      <section>
        <div className="field">
          <label htmlFor="video-screen-quality">{t('video.settings.screen_quality')}</label>
          <select id="video-screen-quality" className="select" value={s.prefs.screenPreset} data-testid="video-screen-quality" onChange={(e) => video.setPrefs({ screenPreset: e.target.value as ScreenPresetName })}>
            {SCREEN_PRESET_NAMES.map((p) => (
              <option key={p} value={p}>
                {t(`video.preset.${p}`)}
              </option>
            ))}
          </select>
        </div>
        {s.prefs.screenPreset === 'source' ? <p className="field-hint" data-testid="video-source-warning">{t('video.preset.source_warning')}</p> : null}
        <label className="check">
          <input type="checkbox" checked={s.prefs.shareSound} disabled={sharing} data-testid="video-settings-sound" onChange={(e) => video.setPrefs({ shareSound: e.target.checked })} />
          {t('video.settings.share_audio')}
        </label>
        <label className="check">
          <input type="checkbox" checked={prefs.autoWatchStreams} data-testid="video-autowatch" onChange={(e) => updatePrefs({ autoWatchStreams: e.target.checked })} />
          {t('video.settings.autowatch')}
        </label>
      </section>
      <section>
        <h3>{t('video.settings.streamer_title')}</h3>
        <label className="check">
          <input type="checkbox" checked={prefs.streamerMode} onChange={(e) => updatePrefs({ streamerMode: e.target.checked })} />
          {t('video.settings.streamer_manual')}
        </label>
        <label className="check">
          <input type="checkbox" checked={prefs.streamerAuto} onChange={(e) => updatePrefs({ streamerAuto: e.target.checked })} />
          {t('video.settings.streamer_auto')}
        </label>
        <p className="field-hint">{t('video.settings.streamer_hint')}</p>
      </section>
      <p className="field-hint">{t('video.settings.hint')}</p>
    </div>
  );
}
