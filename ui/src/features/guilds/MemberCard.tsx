// The member card that `profile.open` shows beside the element it came from:
// a member of the guild, or this user's session profile when this user is
// not in the guild's member list.
import { Crown } from 'lucide-react';
import { useEffect } from 'react';
import { createStore, useStore } from '../../app/observable';
import { appStore, openSettings } from '../../app/store';
import { formatDateTime } from '../../i18n/format';
import { useT } from '../../i18n/useT';
import { Avatar } from '../../media/Avatar';
import { Badge, displayLabel } from '../../ui/Name';
import { Popover } from '../../ui/Popover';
import { useStreamer } from '../accounts/shared';
import { Markdown } from '../markdown';
import { hasCommand, invokeCommand, registerCommand } from './bus';
import { guildStore } from './store';
import { guildKey } from './types';

interface CardRequest {
  host: string;
  guildId: string;
  userId: string;
  anchor: HTMLElement | null;
  // each request draws a new card at its own anchor
  n: number;
}

export const cardStore = createStore<CardRequest | null>(null);

let opened = 0;

export function registerCardCommand(): () => void {
  return registerCommand('profile.open', (a) => {
    const { host, guildId, userId, anchor } = a;
    if (typeof host !== 'string' || typeof guildId !== 'string' || typeof userId !== 'string') return;
    cardStore.set({ host, guildId, userId, anchor: anchor instanceof HTMLElement ? anchor : null, n: ++opened });
  });
}

// Hosts give the join time in seconds or in milliseconds; below 10^11 a
// value can only be seconds (10^11 ms is in 1973).
const SECONDS_BELOW = 1e11;
export function joinedAtMs(v: number): number | null {
  if (!Number.isFinite(v) || v <= 0) return null;
  return v < SECONDS_BELOW ? v * 1000 : v;
}

const beforeAt = (handle: string) => (handle.includes('@') ? handle.slice(0, handle.indexOf('@')) : handle);

function Card({ request }: { request: CardRequest }) {
  const t = useT();
  const streamer = useStreamer();
  const entry = useStore(guildStore, (s) => s.guilds[guildKey(request.host, request.guildId)]);
  const session = useStore(appStore, (s) => s.session);
  const close = () => cardStore.set((cur) => (cur === request ? null : cur));
  // the guild went away, or this user left it
  const member = entry?.full.members.find((m) => m.user_id === request.userId);
  const mine = entry !== undefined && request.userId === entry.myUserId;
  useEffect(() => {
    if (!entry || (!member && !mine)) close();
  });
  if (!entry || (!member && !(mine && session))) return null;
  const profile = member ?? { handle: session!.profile?.handle ?? session!.handle, display_name: session!.profile?.display_name ?? null, description_md: session!.profile?.description_md ?? '', avatar_sha256: session!.profile?.avatar_sha256 ?? null, badge: null };
  const name = displayLabel(profile);
  const about = profile.description_md?.trim() ? profile.description_md : null;
  const since = member ? joinedAtMs(member.joined_at) : null;
  const owner = entry.full.guild.owner_id === request.userId;
  const run = (f: () => void) => () => {
    close();
    f();
  };
  return (
    <Popover anchor={request.anchor} onClose={close} placement="right-start" className="member-card" label={t('guilds.profile.label', { name })}>
      <div className="member-card-head" data-testid="member-card">
        <Avatar userId={request.userId} host={entry.host} sha256={profile.avatar_sha256} name={name} size={80} />
        <div className="member-card-names">
          <strong className="member-card-name">
            <bdi>{name}</bdi>
            <Badge badge={profile.badge} />
            {owner ? <Crown size={14} aria-label={t('guilds.members.owner_label')} /> : null}
          </strong>
          <span className="member-card-handle" dir="ltr" data-testid="member-card-handle">
            {streamer ? t('guilds.profile.handle_hidden') : `@${beforeAt(profile.handle)}`}
          </span>
        </div>
      </div>
      {about ? (
        <section className="member-card-about">
          <h3>{t('guilds.profile.about')}</h3>
          <Markdown source={about} />
        </section>
      ) : null}
      {since !== null ? <p className="member-card-since">{t('guilds.profile.member_since', { date: formatDateTime(since, { dateStyle: 'long' }) })}</p> : null}
      <div className="member-card-actions">
        {mine ? (
          <>
            <button type="button" className="button button-secondary button-sm" onClick={run(() => openSettings('profile'))}>
              {t('guilds.profile.edit')}
            </button>
            <button type="button" className="button button-secondary button-sm" onClick={run(() => openSettings('accounts'))}>
              {t('guilds.profile.settings')}
            </button>
          </>
        ) : hasCommand('composer.insertMention') ? (
          <button type="button" className="button button-secondary button-sm" onClick={run(() => invokeCommand('composer.insertMention', { host: entry.host, guildId: entry.full.guild.id, userId: request.userId }))}>
            {t('guilds.member.mention')}
          </button>
        ) : null}
      </div>
    </Popover>
  );
}

export function MemberCard() {
  useEffect(registerCardCommand, []);
  const request = useStore(cardStore);
  return request ? <Card key={request.n} request={request} /> : null;
}
