// The voice settings panel and the quick device menu.
import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { useStore } from '../../app/observable';
import { appStore, openSettings } from '../../app/store';
import { openMicSettings } from '../../bridge/ipc';
import { prefsStore, updatePrefs } from '../../bridge/prefs';
import { currentLanguage } from '../../i18n/i18n';
import { useT } from '../../i18n/useT';
import { Popover } from '../../ui/Popover';
import { useLayer } from '../../ui/layers';
import { moveFocus } from '../../ui/roving';
import { chosen, prepareDevices } from './devices';
import { isRecording, keyName, PTT_KEY, setRecording } from './keys';
import { listenLive, PanelMeter, playTake, recordTakes, type MeterReading, type Takes } from './meter';
import { dismissNotice, modeName, noiseStore, retryMode } from './noise';
import { controller, playCue, selectDevice } from './runtime';
import { deviceStore, isActive, type Device } from './store';

const METER_MS = 50;
const MODES = ['off', 'standard', 'rnnoise'] as const;
const PRESETS = ['none', 'clear', 'studio', 'warm'] as const;

function deviceLabel(t: ReturnType<typeof useT>, d: Device, i: number, kind: 'mic' | 'speaker'): string {
  return d.label || t(kind === 'mic' ? 'voice.settings.unnamed_mic' : 'voice.settings.unnamed_speaker', { n: i + 1 });
}

function DeviceSelect({ kind }: { kind: 'mic' | 'speaker' }) {
  const t = useT();
  const devices = useStore(deviceStore);
  const stored = useStore(appStore, (s) => (kind === 'mic' ? s.settings?.mic_device_id : s.settings?.speaker_device_id) ?? '');
  const list = kind === 'mic' ? devices.mics : devices.speakers;
  const present = stored === '' || list.some((d) => d.deviceId === stored);
  const id = `voice-${kind}`;
  return (
    <div className="field">
      <label htmlFor={id}>{t(kind === 'mic' ? 'voice.settings.mic' : 'voice.settings.speaker')}</label>
      <select id={id} className="select" value={stored} data-testid={`voice-${kind}-select`} onChange={(e) => void selectDevice(kind, e.target.value)}>
        <option value="">{t('voice.settings.default_device')}</option>
        {list.map((d, i) => (
          <option key={d.deviceId} value={d.deviceId}>
            {deviceLabel(t, d, i, kind)}
          </option>
        ))}
        {!present ? <option value={stored}>{t('voice.settings.missing_device')}</option> : null}
      </select>
    </div>
  );
}

function AccessNotice() {
  const t = useT();
  const d = useStore(deviceStore);
  if (d.permission === 'blocked') {
    return (
      <div className="voice-notice" role="alert" data-testid="voice-access" data-permission="blocked">
        <p>{t('voice.error.mic_blocked')}</p>
        <p>{t('voice.error.mic_blocked.steps')}</p>
        <button type="button" className="button button-secondary button-sm" onClick={() => void openMicSettings(currentLanguage())}>
          {t('voice.action.open_mic_settings')}
        </button>
        <button type="button" className="button button-primary button-sm" onClick={() => void prepareDevices(true)}>
          {t('voice.action.retry')}
        </button>
      </div>
    );
  }
  if (d.permission === 'busy') {
    return (
      <div className="voice-notice" role="alert" data-testid="voice-access" data-permission="busy">
        <p>{t('voice.error.mic_busy')}</p>
        <button type="button" className="button button-primary button-sm" onClick={() => void prepareDevices(true)}>
          {t('voice.action.retry')}
        </button>
      </div>
    );
  }
  if (d.permission === 'missing' || (d.labelled && d.mics.length === 0)) {
    return (
      <div className="voice-notice" role="status" data-testid="voice-access" data-permission="missing">
        <p>{t('voice.settings.no_mic')}</p>
      </div>
    );
  }
  return null;
}

function useMeter(enabled: boolean): { reading: MeterReading | null; meter: PanelMeter | null } {
  const [reading, setReading] = useState<MeterReading | null>(null);
  const [meter, setMeter] = useState<PanelMeter | null>(null);
  const prefs = useStore(prefsStore);
  useEffect(() => {
    if (!enabled) return;
    let live: PanelMeter | null = null;
    let cancelled = false;
    let timer: ReturnType<typeof setInterval> | undefined;
    PanelMeter.open()
      .then((m) => {
        if (cancelled) return m.close();
        live = m;
        setMeter(m);
        timer = setInterval(() => setReading(m.read()), METER_MS);
      })
      .catch(() => setReading(null));
    return () => {
      cancelled = true;
      clearInterval(timer);
      live?.close();
      setMeter(null);
    };
    // the browser options open a new capture
  }, [enabled, prefs.echoCancel, prefs.autoGain, prefs.noiseMode === 'standard']);
  useEffect(() => meter?.update(), [meter, prefs.noiseMode, prefs.noiseStrength, prefs.enhancePreset, prefs.micGainPct]);
  return { reading, meter };
}

function Meter({ reading }: { reading: MeterReading | null }) {
  const t = useT();
  const prefs = useStore(prefsStore);
  if (!reading) return <p className="field-hint">{t('voice.settings.meter_off')}</p>;
  return (
    <div className="voice-meter" data-testid="voice-meter" data-level={Math.round(reading.level)} data-open={reading.open ? 'true' : 'false'}>
      <div className="voice-meter-bar" role="meter" aria-label={t('voice.settings.meter')} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(reading.level)}>
        <span className="voice-meter-fill" style={{ width: `${reading.level}%` }} />
        {prefs.inputMode === 'vad' ? <span className="voice-meter-marker" style={{ left: `${reading.threshold}%` }} /> : null}
      </div>
      {reading.loading ? <p className="field-hint">{t('voice.noise.loading')}</p> : null}
      {reading.latencyMs > 0 ? <p className="field-hint">{t('voice.noise.latency', { ms: Math.round(reading.latencyMs) })}</p> : null}
      <div className="voice-removed" data-testid="voice-removed">
        <span>{t('voice.noise.removed')}</span>
        {reading.removedDb === null ? (
          <span className="field-hint">{t('voice.noise.removed_off')}</span>
        ) : (
          <>
            <progress max={40} value={Math.min(40, reading.removedDb)} />
            <span>{t('voice.noise.removed_value', { db: Math.round(reading.removedDb) })}</span>
          </>
        )}
      </div>
    </div>
  );
}

function FallbackNotice() {
  const t = useT();
  const n = useStore(noiseStore, (s) => s.notice);
  if (!n) return null;
  const key = n.reason === 'overload' ? 'voice.noise.fallback.overload' : n.reason === 'suspended' || n.reason === 'heartbeat' ? 'voice.noise.fallback.stopped' : 'voice.noise.fallback.failed';
  return (
    <div className="voice-notice" role="status" data-testid="voice-fallback">
      <p>{t(key, { from: modeName(n.from), mode: modeName(n.to) })}</p>
      <button type="button" className="button button-primary button-sm" onClick={() => retryMode()}>
        {t('voice.noise.retry')}
      </button>
      <button type="button" className="button button-quiet button-sm" onClick={() => dismissNotice()}>
        {t('voice.action.dismiss')}
      </button>
    </div>
  );
}

function MicTest({ meter }: { meter: PanelMeter | null }) {
  const t = useT();
  const prefs = useStore(prefsStore);
  const inCall = useStore(controller.store, (s) => isActive(s.phase));
  const [left, setLeft] = useState<number | null>(null);
  const [takes, setTakes] = useState<Takes | null>(null);
  const [playing, setPlaying] = useState(false);
  const [failed, setFailed] = useState(false);
  const [live, setLive] = useState<(() => void) | null>(null);
  useEffect(() => () => live?.(), [live]);
  const start = async () => {
    if (!meter) {
      setFailed(true);
      return;
    }
    setFailed(false);
    setTakes(null);
    try {
      setTakes(await recordTakes(meter, setLeft));
    } catch {
      setFailed(true);
    } finally {
      setLeft(null);
    }
  };
  const play = async (which: 'raw' | 'processed') => {
    if (!takes) return;
    setPlaying(true);
    await playTake(takes[which], takes.rate).catch(() => {});
    setPlaying(false);
  };
  return (
    <div className="voice-mictest" data-testid="voice-mictest">
      <p className="field-hint">{t('voice.mictest.hint')}</p>
      <p className="field-hint">{t('voice.mictest.headphones')}</p>
      {inCall ? <p className="field-hint">{t('voice.mictest.in_call')}</p> : null}
      <button type="button" className="button button-secondary" disabled={left !== null} onClick={() => void start()}>
        {left !== null ? t('voice.mictest.recording', { s: left }) : t('voice.mictest.start')}
      </button>
      {takes ? (
        <div className="voice-mictest-play">
          <button type="button" className="button button-quiet button-sm" disabled={playing} onClick={() => void play('raw')}>
            {t('voice.mictest.play_raw')}
          </button>
          <button type="button" className="button button-quiet button-sm" disabled={playing} onClick={() => void play('processed')}>
            {t('voice.mictest.play_mode', { mode: modeName(prefs.noiseMode) })}
          </button>
          {playing ? <span role="status">{t('voice.mictest.playing')}</span> : null}
          {takes.rawWasProcessed ? <p className="field-hint">{t('voice.mictest.raw_processed')}</p> : null}
        </div>
      ) : null}
      <button type="button" className="button button-quiet button-sm" aria-pressed={live !== null} disabled={!meter} onClick={() => (live ? live() : meter && setLive(() => listenLive(meter, () => setLive(null))))}>
        {live ? t('voice.mictest.live_stop') : t('voice.mictest.live')}
      </button>
      {failed ? <p role="alert">{t('voice.mictest.unavailable')}</p> : null}
    </div>
  );
}

function PttKey() {
  const t = useT();
  const key = useStore(prefsStore, (p) => p.pttKey);
  const [recording, setRec] = useState(false);
  // Escape ends the recording, not the settings window
  useLayer({ kind: 'popover', onEscape: () => setRec(false), open: recording, name: 'ptt-record' });
  useEffect(() => {
    if (!recording) return;
    setRecording(true);
    const down = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (e.code === 'Escape') setRec(false);
      else if (PTT_KEY.test(e.code)) {
        updatePrefs({ pttKey: e.code });
        setRec(false);
      }
    };
    window.addEventListener('keydown', down, true);
    return () => {
      window.removeEventListener('keydown', down, true);
      setRecording(false);
    };
  }, [recording]);
  return (
    <div className="field">
      <span>{t('voice.settings.ptt_key')}</span>
      <button type="button" className="button button-secondary" data-testid="voice-ptt-key" aria-pressed={recording} onClick={() => setRec(true)}>
        {recording ? t('voice.settings.ptt_record_hint') : key ? keyName(key) : t('voice.settings.ptt_none')}
      </button>
      {recording ? <p className="field-hint">{t('voice.settings.ptt_recording')}</p> : null}
      <PttStarter onStart={() => setRec(true)} />
    </div>
  );
}

// Switching to push to talk without a key starts recording, unless the
// switch was made with the keyboard.
let startRecordingOnMount = false;
function PttStarter({ onStart }: { onStart: () => void }) {
  useEffect(() => {
    if (startRecordingOnMount) {
      startRecordingOnMount = false;
      onStart();
    }
  }, [onStart]);
  return null;
}

export function VoiceSettings() {
  const t = useT();
  const prefs = useStore(prefsStore);
  const devices = useStore(deviceStore);
  useEffect(() => {
    void prepareDevices();
  }, []);
  const capturing = useStore(controller.store, (s) => s.capturing);
  const { reading, meter } = useMeter(devices.permission === 'granted' && !capturing);
  const agcManaged = prefs.noiseMode === 'rnnoise' || prefs.enhancePreset !== 'none';
  const autoThreshold = reading ? Math.round(reading.threshold) : prefs.vadThreshold;
  const chooseMode = (mode: 'vad' | 'ptt', keyboard: boolean) => {
    if (mode === 'ptt' && !prefs.pttKey && !keyboard) startRecordingOnMount = true;
    updatePrefs({ inputMode: mode });
  };
  return (
    <div className="voice-settings" data-testid="voice-settings">
      <h2>{t('voice.settings.title')}</h2>
      <AccessNotice />
      <FallbackNotice />
      <section>
        <DeviceSelect kind="mic" />
        <DeviceSelect kind="speaker" />
        <p className="field-hint">{t('voice.settings.hint')}</p>
        <button type="button" className="button button-secondary button-sm" onClick={() => playCue('test')}>
          {t('voice.settings.test_sound')}
        </button>
      </section>
      <section>
        <h3>{t('voice.settings.meter')}</h3>
        <Meter reading={reading} />
        <MicTest meter={meter} />
      </section>
      <section>
        <h3>{t('voice.noise.title')}</h3>
        <div className="voice-cards" role="radiogroup" aria-label={t('voice.noise.title')}>
          {MODES.map((m) => (
            <label key={m} className="voice-card" data-checked={prefs.noiseMode === m ? 'true' : undefined}>
              <input type="radio" name="voice-noise" value={m} checked={prefs.noiseMode === m} onChange={() => updatePrefs({ noiseMode: m })} />
              <strong>{t(`voice.noise.mode.${m}`)}</strong>
              <span>{t(`voice.noise.mode.${m}_desc`)}</span>
              <span className="field-hint">{t(m === 'rnnoise' ? 'voice.noise.cpu.low' : 'voice.noise.cpu.none')}</span>
            </label>
          ))}
        </div>
        <p className="field-hint">{t('voice.noise.hint')}</p>
        <details>
          <summary>{t('voice.noise.advanced')}</summary>
          <div className="field">
            <label htmlFor="voice-preset">{t('voice.enhance.title')}</label>
            <select id="voice-preset" className="select" value={prefs.enhancePreset} onChange={(e) => updatePrefs({ enhancePreset: e.target.value as (typeof PRESETS)[number] })}>
              {PRESETS.map((p) => (
                <option key={p} value={p}>
                  {t(`voice.enhance.${p}`)}
                </option>
              ))}
            </select>
            <p className="field-hint">{t('voice.enhance.hint')}</p>
          </div>
          <label className="check">
            <input type="checkbox" checked={prefs.echoCancel} onChange={(e) => updatePrefs({ echoCancel: e.target.checked })} />
            {t('voice.aec.label')}
          </label>
          <label className="check">
            <input type="checkbox" checked={prefs.autoGain && !agcManaged} disabled={agcManaged} onChange={(e) => updatePrefs({ autoGain: e.target.checked })} />
            {t('voice.agc.label')}
            {agcManaged ? <span className="field-hint"> {t('voice.agc.managed')}</span> : null}
          </label>
          <div className="field">
            <label htmlFor="voice-gain">{t('voice.gain.label')}</label>
            <input id="voice-gain" type="range" min={50} max={200} step={5} value={prefs.micGainPct} onChange={(e) => updatePrefs({ micGainPct: Number(e.target.value) })} />
            <span>{t('voice.settings.volume_value', { pct: prefs.micGainPct })}</span>
          </div>
        </details>
      </section>
      <section>
        <h3>{t('voice.settings.input_mode')}</h3>
        <div role="radiogroup" aria-label={t('voice.settings.input_mode')}>
          {(['vad', 'ptt'] as const).map((m) => (
            <label key={m} className="check">
              <input
                type="radio"
                name="voice-input"
                value={m}
                checked={prefs.inputMode === m}
                onClick={(e) => chooseMode(m, e.detail === 0)}
                onChange={() => {}}
              />
              {t(m === 'vad' ? 'voice.settings.mode_vad' : 'voice.settings.mode_ptt')}
            </label>
          ))}
        </div>
        {prefs.inputMode === 'vad' ? (
          <div className="field">
            <span>{t('voice.settings.sensitivity')}</span>
            <label className="check">
              <input type="checkbox" checked={prefs.vadAuto} onChange={(e) => updatePrefs({ vadAuto: e.target.checked })} />
              {t('voice.settings.sensitivity_auto')}
            </label>
            <input type="range" min={0} max={100} step={1} aria-label={t('voice.settings.sensitivity')} disabled={prefs.vadAuto} value={prefs.vadAuto ? autoThreshold : prefs.vadThreshold} onChange={(e) => updatePrefs({ vadThreshold: Number(e.target.value) })} />
            <p className="field-hint">{t('voice.settings.sensitivity_hint')}</p>
          </div>
        ) : (
          <>
            <PttKey />
            <div className="field">
              <label htmlFor="voice-release">{t('voice.settings.ptt_release')}</label>
              <input id="voice-release" type="range" min={0} max={1000} step={50} value={prefs.pttReleaseMs} onChange={(e) => updatePrefs({ pttReleaseMs: Number(e.target.value) })} />
              <span>{t('voice.settings.ptt_release_value', { ms: prefs.pttReleaseMs })}</span>
            </div>
            <p className="field-hint">{t('voice.settings.ptt_focus_hint')}</p>
          </>
        )}
      </section>
      <section>
        <h3>{t('voice.settings.sounds_title')}</h3>
        <label className="check">
          <input type="checkbox" checked={prefs.soundsOn} onChange={(e) => updatePrefs({ soundsOn: e.target.checked })} />
          {t('voice.settings.sounds_on')}
        </label>
        <div className="field">
          <label htmlFor="voice-sounds-volume">{t('voice.settings.sounds_volume')}</label>
          <input id="voice-sounds-volume" type="range" min={0} max={100} step={5} value={prefs.soundsVolume} onChange={(e) => updatePrefs({ soundsVolume: Number(e.target.value) })} />
          <span>{t('voice.settings.volume_value', { pct: prefs.soundsVolume })}</span>
        </div>
      </section>
    </div>
  );
}

export function QuickDeviceMenu() {
  const t = useT();
  const quick = useStore(deviceStore, (d) => d.quick);
  const devices = useStore(deviceStore);
  const settings = useStore(appStore, (s) => s.settings);
  const mode = useStore(prefsStore, (p) => p.noiseMode);
  const listRef = useRef<HTMLDivElement>(null);
  if (!quick || isRecording()) return null;
  const close = () => deviceStore.set((s) => ({ ...s, quick: null }));
  const kind = quick.kind === 'input' ? 'mic' : 'speaker';
  const current = chosen(kind, settings, devices) ?? '';
  const list = kind === 'mic' ? devices.mics : devices.speakers;
  const r = quick.anchor;
  const anchor = r ? { left: r.left, top: r.top, width: r.width, height: r.height } : { left: 0, top: 0, width: 0, height: 0 };
  const pick = (id: string) => {
    void selectDevice(kind, id);
    close();
  };
  const onKey = (e: ReactKeyboardEvent) => {
    if (moveFocus([...(listRef.current?.querySelectorAll<HTMLElement>('[role^="menuitem"]') ?? [])], e.key)) e.preventDefault();
  };
  return (
    <Popover anchor={anchor} onClose={close} role="menu" placement="top-start" label={t(quick.kind === 'input' ? 'voice.quick.input_title' : 'voice.quick.output_title')}>
      <div ref={listRef} className="voice-quick" role="menu" data-testid="voice-quick" onKeyDown={onKey}>
        <p className="voice-quick-title">{t(quick.kind === 'input' ? 'voice.quick.input_title' : 'voice.quick.output_title')}</p>
        <button type="button" role="menuitemradio" aria-checked={current === ''} data-autofocus={current === '' ? true : undefined} onClick={() => pick('')}>
          {t('voice.settings.default_device')}
        </button>
        {list.map((d, i) => (
          <button key={d.deviceId} type="button" role="menuitemradio" aria-checked={current === d.deviceId} data-autofocus={current === d.deviceId ? true : undefined} onClick={() => pick(d.deviceId)}>
            {deviceLabel(t, d, i, kind)}
          </button>
        ))}
        {quick.kind === 'input' ? (
          <>
            <p className="voice-quick-title">{t('voice.noise.quick_title')}</p>
            {MODES.map((m) => (
              <button key={m} type="button" role="menuitemradio" aria-checked={mode === m} onClick={() => {
                updatePrefs({ noiseMode: m });
                close();
              }}>
                {t(`voice.noise.mode.${m}`)}
              </button>
            ))}
          </>
        ) : null}
        <button type="button" role="menuitem" onClick={() => {
          close();
          openSettings('voice');
        }}>
          {t('voice.quick.settings')}
        </button>
      </div>
    </Popover>
  );
}
