import { Crown } from 'lucide-react';
import { memo, useMemo } from 'react';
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

// A row is drawn again only when its member changes.
const MemberRow = memo(function MemberRow({ host, guildId, member: m, owner }: { host: string; guildId: string; member: Member; owner: boolean }) {
  const t = useT();
  return (
    <li data-ctx="member" data-ctx-host={host} data-ctx-guild-id={guildId} data-ctx-user-id={m.user_id} data-ctx-source="members">
      <button type="button" className="member-row" onClick={(e) => invokeCommand('profile.open', { host, guildId, userId: m.user_id, anchor: e.currentTarget })}>
        <Avatar userId={m.user_id} host={host} sha256={m.avatar_sha256} name={displayLabel(m)} size={32} />
        <Name member={m} />
        {owner ? <Crown size={14} aria-label={t('guilds.members.owner_label')} /> : null}
      </button>
    </li>
  );
});

export function MembersList() {
  const t = useT();
  const entry = useSelectedGuild();
  const members = entry?.full.members;
  // a message event leaves the member list as it was: no new sort
  const sorted = useMemo(() => (members ? sortMembers(members) : []), [members]);
  if (!entry) return null;
  const { guild } = entry.full;
  return (
    <section className="members-list" data-testid="members-list" aria-label={t('guilds.members.title', { count: sorted.length })}>
      <h2 className="members-title">{t('guilds.members.title', { count: sorted.length })}</h2>
      <p className="members-note">{t('guilds.members.identity_note')}</p>
      <ul>
        {sorted.map((m) => (
          <MemberRow key={m.user_id} host={entry.host} guildId={guild.id} member={m} owner={m.user_id === guild.owner_id} />
        ))}
      </ul>
    </section>
  );
}
