import { Crown } from 'lucide-react';
import { useT } from '../../i18n/useT';
import { Avatar } from '../../media/Avatar';
import { displayLabel, Name } from '../../ui/Name';
import { invokeCommand } from './bus';
import { useSelectedGuild } from './hooks';
import type { Member } from './types';

const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

export function sortMembers(members: readonly Member[]): Member[] {
  return [...members].sort((a, b) => collator.compare(displayLabel(a), displayLabel(b)) || (a.user_id < b.user_id ? -1 : a.user_id > b.user_id ? 1 : 0));
}

export function MembersList() {
  const t = useT();
  const entry = useSelectedGuild();
  if (!entry) return null;
  const { guild, members } = entry.full;
  return (
    <section className="members-list" data-testid="members-list" aria-label={t('guilds.members.title', { count: members.length })}>
      <h2 className="members-title">{t('guilds.members.title', { count: members.length })}</h2>
      <p className="members-note">{t('guilds.members.identity_note')}</p>
      <ul>
        {sortMembers(members).map((m) => (
          <li key={m.user_id} data-ctx="member" data-ctx-host={entry.host} data-ctx-guild-id={guild.id} data-ctx-user-id={m.user_id} data-ctx-source="members">
            <button type="button" className="member-row" onClick={(e) => invokeCommand('profile.open', { host: entry.host, guildId: guild.id, userId: m.user_id, anchor: e.currentTarget })}>
              <Avatar userId={m.user_id} host={entry.host} sha256={m.avatar_sha256} name={displayLabel(m)} size={32} />
              <Name member={m} />
              {m.user_id === guild.owner_id ? <Crown size={14} aria-label={t('guilds.members.owner_label')} /> : null}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
