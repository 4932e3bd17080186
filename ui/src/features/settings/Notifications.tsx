import { useId, type ReactNode } from 'react';
import { useStore } from '../../app/observable';
import { prefsStore, updatePrefs, type Prefs } from '../../bridge/prefs';
import { useT } from '../../i18n/useT';
import { Button } from '../../ui/controls';
import { cuePlayer } from '../../media/cues';
import { useStreamer } from '../accounts/shared';

type BoolPref = { [K in keyof Prefs]: Prefs[K] extends boolean ? K : never }[keyof Prefs];

export function Check({ pref, label, testId }: { pref: BoolPref; label: string; testId?: string }) {
  const on = useStore(prefsStore, (p) => p[pref]);
  return (
    <label className="check">
      <input type="checkbox" checked={on} data-testid={testId} onChange={(e) => updatePrefs({ [pref]: e.currentTarget.checked } as Partial<Prefs>)} />
      <span>{label}</span>
    </label>
  );
}

function Group({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="settings-group-box">
      <h3>{title}</h3>
      {children}
    </section>
  );
}

export function NotificationsSection() {
  const t = useT();
  const pingOn = useStore(prefsStore, (p) => p.pingOn);
  const volume = useStore(prefsStore, (p) => p.pingVolume);
  const streamer = useStreamer();
  const volumeId = useId();
  return (
    <div className="settings-sections" data-testid="notifications-section">
      <h2>{t('notifications.title')}</h2>
      <p className="field-hint">{t('notifications.intro')}</p>
      <Group title={t('notifications.dnd.title')}>
        <Check pref="dnd" label={t('notifications.dnd.on')} testId="dnd" />
        <p className="field-hint">{t('notifications.dnd.note')}</p>
      </Group>
      <Group title={t('notifications.ping.title')}>
        <Check pref="pingOn" label={t('notifications.ping.on')} testId="ping-on" />
        <label className="field-label" htmlFor={volumeId}>
          {t('notifications.ping.volume')}
        </label>
        <div className="zoom-row">
          <input
            id={volumeId}
            type="range"
            min={0}
            max={100}
            step={5}
            value={volume}
            disabled={!pingOn}
            className="range"
            style={{ '--fill': `${volume}%` } as React.CSSProperties}
            aria-valuetext={t('notifications.ping.volume_value', { pct: volume })}
            data-testid="ping-volume"
            onChange={(e) => updatePrefs({ pingVolume: Number(e.currentTarget.value) })}
          />
          <output className="zoom-value">{t('notifications.ping.volume_value', { pct: volume })}</output>
        </div>
        {/* the test plays whatever Do Not Disturb and streamer mode say */}
        <Button variant="secondary" size="sm" data-testid="ping-test" onClick={() => cuePlayer.play('ping')}>
          {t('notifications.ping.test')}
        </Button>
        <p className="field-hint" data-active={streamer ? 'true' : 'false'} data-testid="ping-streamer">
          {t('notifications.ping.streamer')}
        </p>
      </Group>
      <Group title={t('notifications.flash.title')}>
        <Check pref="flashTaskbar" label={t('notifications.flash.on')} testId="flash" />
      </Group>
      <Group title={t('notifications.muted_hint.title')}>
        <Check pref="mutedHint" label={t('notifications.muted_hint.on')} testId="muted-hint" />
        <p className="field-hint">{t('notifications.muted_hint.note')}</p>
      </Group>
    </div>
  );
}
