import { Hash } from 'lucide-react';
import { useT } from '../../i18n/useT';
import { useSelectedChannelId, useSelectedGuild } from './hooks';
import { MessageView } from '../chat/MessageView';
import { Composer } from '../chat/Composer';
import { TypingIndicator } from '../chat/Typing';
import { HeaderTools } from '../chat/Panels';
import { useStore } from '../../app/observable';
import { stageFillsStore } from '../../app/stageFills';

export function GuildMain() {
  const t = useT();
  const entry = useSelectedGuild();
  const channelId = useSelectedChannelId();
  const stageFills = useStore(stageFillsStore);
  // With no guild selected the accounts feature's home view fills the area.
  if (!entry) return null;
  const channel = entry.full.channels.find((c) => c.id === channelId);
  if (!channel) return <p className="guild-pick">{t(entry.full.channels.length ? 'guilds.channels.pick' : 'guilds.channels.none')}</p>;
  if (channel.kind !== 'text' || stageFills) return null;
  return (
    <>
      <header className="channel-header" data-testid="channel-header">
        <Hash size={18} aria-hidden="true" />
        <h1 className="channel-header-name">{channel.name}</h1>
        <span className="channel-header-privacy" title={t('guilds.privacy.host_powers')}>
          {t('guilds.header.privacy_short')}
        </span>
        <HeaderTools entry={entry} channel={channel} />
      </header>
      <MessageView key={`${entry.host}|${channel.id}`} entry={entry} channel={channel} />
      <Composer key={`c-${entry.host}|${channel.id}`} entry={entry} channel={channel} />
      <TypingIndicator entry={entry} channelId={channel.id} />
    </>
  );
}
