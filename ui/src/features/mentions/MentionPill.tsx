// A mention in user text: the member of the selected guild it names. The
// pill isolates its text itself (a name may be right-to-left).
import { createContext, memo, useContext, useMemo, type ReactNode } from 'react';
import type { Language } from '../../bridge/types';
import { translate, type Vars } from '../../i18n/i18n';
import { useLanguage } from '../../i18n/useT';
import { Badge, displayLabel } from '../../ui/Name';
import { invokeCommand } from '../guilds/bus';
import { useSelectedGuild } from '../guilds/hooks';
import type { GuildEntry } from '../guilds/store';
import type { Member } from '../guilds/types';

// Members by id per member list (a list is replaced, never changed): a
// message or a long text holds many pills, and a guild many members.
const byList = new WeakMap<readonly Member[], Map<string, Member>>();
function memberOf(members: readonly Member[], userId: string): Member | undefined {
  let ids = byList.get(members);
  if (!ids) {
    ids = new Map();
    // the first of an id counts, as a search of the list would find it
    for (const m of members) if (!ids.has(m.user_id)) ids.set(m.user_id, m);
    byList.set(members, ids);
  }
  return ids.get(userId);
}

interface PillInputs {
  entry: GuildEntry | null;
  lang: Language;
}

// What every pill of a text reads, read once for the text: a long text holds
// thousands of pills, and a subscription each to the stores cost more than
// drawing them.
const ScopeContext = createContext<PillInputs | null>(null);

export function MentionScope({ children }: { children: ReactNode }) {
  const entry = useSelectedGuild();
  const lang = useLanguage();
  const value = useMemo(() => ({ entry, lang }), [entry, lang]);
  return <ScopeContext.Provider value={value}>{children}</ScopeContext.Provider>;
}

function pill(userId: string, { entry, lang }: PillInputs) {
  const t = (key: string, vars?: Vars) => translate(key, vars, lang);
  const member = entry ? memberOf(entry.full.members, userId) : undefined;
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

// A pill outside a scope reads the stores itself.
function Standalone({ userId }: { userId: string }) {
  const entry = useSelectedGuild();
  const lang = useLanguage();
  return pill(userId, { entry, lang });
}

function Pill({ userId }: { userId: string }) {
  const inputs = useContext(ScopeContext);
  return inputs ? pill(userId, inputs) : <Standalone userId={userId} />;
}

export const MentionPill = memo(Pill);
