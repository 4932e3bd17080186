import { useEffect } from 'react';
import { useStore } from '../../app/observable';
import { appStore } from '../../app/store';
import type { FeatureModule } from '../../app/registry';
import { registerMenu } from '../../ui/menus';
import { translate } from '../../i18n/i18n';
import { accountDoc, setEntry } from '../guilds/accountStore';
import { guildStore } from '../guilds/store';
import { setVoiceParticipants } from '../guilds/voiceSlot';
import { controller, startVoice } from './runtime';
import { UserBarVoice, VoicePanel, VoiceParticipants } from './Panels';
import { QuickDeviceMenu, VoiceSettings } from './VoiceSettings';
import { installMutedHint } from './mutedHint';
import './voice.css';

const VOLUME_STEP = 5;
const VOLUME_MAX = 200;

// Per-user volume in the member menu, for members in this user's connected channel.
registerMenu('member', {
  id: 'voice.volume',
  group: 30,
  items: (target) => {
    const s = controller.state;
    const { host, guildId, userId } = target.fields as Record<string, string>;
    if (s.phase !== 'connected' || !s.target || s.target.guild.host !== host || s.target.guild.guild_id !== guildId) return [];
    const entry = Object.values(guildStore.get().guilds).find((g) => g.host === host && g.full.guild.id === guildId);
    if (!entry || userId === entry.myUserId) return [];
    if (!entry.full.voice_states.some((v) => v.user_id === userId && v.channel_id === s.target!.channelId)) return [];
    const key = `${host}|${userId}`;
    const doc = accountDoc.get();
    return [
      {
        type: 'slider',
        id: 'voice.volume',
        label: translate('voice.menu.volume'),
        min: 0,
        max: VOLUME_MAX,
        step: VOLUME_STEP,
        value: doc.userVolume[key] ?? 100,
        format: (v) => translate('voice.menu.volume_value', { pct: v }),
        change: (v) => setEntry('userVolume', key, v === 100 ? undefined : v),
      },
      { type: 'check', id: 'voice.mute_for_me', label: translate('voice.menu.mute_for_me'), checked: doc.userMuted[key] === true, toggle: (on) => setEntry('userMuted', key, on ? true : undefined) },
    ];
  },
});

function VoiceOverlay() {
  const loggedIn = useStore(appStore, (s) => s.profile.state === 'logged_in');
  useEffect(() => {
    if (!loggedIn) return;
    const stop = startVoice();
    const hint = installMutedHint();
    return () => {
      hint();
      stop();
    };
  }, [loggedIn]);
  return <QuickDeviceMenu />;
}

function UserBarPart() {
  return (
    <div className="voice-userbar-part">
      <VoicePanel />
      <UserBarVoice />
    </div>
  );
}

setVoiceParticipants(VoiceParticipants);

export const feature: FeatureModule = {
  id: 'voice',
  order: 30,
  i18nNamespace: 'voice',
  settingsGroup: 'app',
  slots: { userBar: UserBarPart, overlays: VoiceOverlay, settingsPanels: VoiceSettings },
};
