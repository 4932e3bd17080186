import { Hash } from 'lucide-react';
import { useStore } from '../../app/observable';
import { useT } from '../../i18n/useT';
import { useSelectedChannelId, useSelectedGuild } from './hooks';
import { guildStore } from './store';
import { MessageView } from '../chat/MessageView';
import { Composer } from '../chat/Composer';
import { TypingIndicator } from '../chat/Typing';

function Home() {
  const t = useT();
  const any = useStore(guildStore, (s) => s.order.length > 0);
  return (
    <div className="guild-home" data-testid="guild-home">
      <h1>{t('guilds.home.title')}</h1>
      <p>{t(any ? 'guilds.home.pick' : 'guilds.home.empty')}</p>
    </div>
  );
}

export function GuildMain() {
  const t = useT();
  const entry = useSelectedGuild();
  const channelId = useSelectedChannelId();
  if (!entry) return <Home />;
  const channel = entry.full.channels.find((c) => c.id === channelId);
  if (!channel) return <p className="guild-pick">{t(entry.full.channels.length ? 'guilds.channels.pick' : 'guilds.channels.none')}</p>;
  if (channel.kind !== 'text') return null;
  return (
    <>
      <header className="channel-header" data-testid="channel-header">
        <Hash size={18} aria-hidden="true" />
        <h1 className="channel-header-name">{channel.name}</h1>
        <span className="channel-header-privacy">{t('guilds.header.privacy_short')}</span>
      </header>
      <MessageView key={`${entry.host}|${channel.id}`} entry={entry} channel={channel} />
      <Composer key={`c-${entry.host}|${channel.id}`} entry={entry} channel={channel} />
      <TypingIndicator entry={entry} channelId={channel.id} />
    </>
  );
}
