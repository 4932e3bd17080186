import { useEffect, useState } from 'react';
import { useStore } from '../../app/observable';
import { useT } from '../../i18n/useT';
import { guildStore, type GuildEntry } from '../guilds/store';
import { channelKey } from '../guilds/types';
import { nextExpiry, typingText } from './typing';

export function TypingIndicator({ entry, channelId }: { entry: GuildEntry; channelId: string }) {
  const t = useT();
  const entries = useStore(guildStore, (s) => s.typing[channelKey(entry.host, channelId)]);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const at = nextExpiry(entries, Date.now());
    setNow(Date.now());
    if (at === null) return;
    const id = setTimeout(() => setNow(Date.now()), at - Date.now() + 1);
    return () => clearTimeout(id);
  }, [entries, now]);
  const text = typingText(entries, entry.full.members, entry.myUserId, now);
  return (
    <div className="typing-indicator" aria-live="polite" data-testid="typing-indicator">
      {text ? t(text.key, text.vars) : null}
    </div>
  );
}
