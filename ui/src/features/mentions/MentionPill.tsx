// A mention in user text: the member of the selected guild it names. The
// pill isolates its text itself (a name may be right-to-left).
import { memo } from 'react';
import { useT } from '../../i18n/useT';
import { Badge, displayLabel } from '../../ui/Name';
import { invokeCommand } from '../guilds/bus';
import { useSelectedGuild } from '../guilds/hooks';

function Pill({ userId }: { userId: string }) {
  const t = useT();
  const entry = useSelectedGuild();
  const member = entry?.full.members.find((m) => m.user_id === userId);
  if (!entry || !member) return <span className="mention mention-unknown">@{t('mentions.pill.unknown')}</span>;
  const name = displayLabel(member);
  const mine = userId === entry.myUserId;
  return (
    <button
      type="button"
      className={['mention', mine ? 'mention-me' : ''].filter(Boolean).join(' ')}
      aria-label={t('mentions.pill.label', { name })}
      data-ctx="member"
      data-ctx-host={entry.host}
      data-ctx-guild-id={entry.full.guild.id}
      data-ctx-user-id={userId}
      data-ctx-source="mention"
      onClick={(e) => invokeCommand('profile.open', { host: entry.host, guildId: entry.full.guild.id, userId, anchor: e.currentTarget })}
    >
      @{name}
      <Badge badge={member.badge} />
    </button>
  );
}

export const MentionPill = memo(Pill);
