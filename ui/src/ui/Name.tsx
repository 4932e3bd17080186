import { useT } from '../i18n/useT';

export interface NamedMember {
  display_name?: string | null;
  handle: string;
  badge?: string | null;
}

export function displayLabel(m: NamedMember): string {
  const name = m.display_name?.trim();
  if (name) return name;
  const at = m.handle.indexOf('@');
  return at >= 0 ? m.handle.slice(0, at) : m.handle;
}

export function Badge({ badge }: { badge: string | null | undefined }) {
  const t = useT();
  if (badge !== 'dev' && badge !== 'rd') return null;
  return (
    <span className={`badge badge-${badge}`} role="img" aria-label={t(`badge.${badge}.label`)} title={t(`badge.${badge}.label`)}>
      {t(`badge.${badge}`)}
    </span>
  );
}

// Display names may hold right-to-left text and are isolated; handles are
// always shown left to right.
export function Name({ member, showHandle = false }: { member: NamedMember; showHandle?: boolean }) {
  return (
    <span className="name">
      <bdi className="name-display">{displayLabel(member)}</bdi>
      <Badge badge={member.badge} />
      {showHandle ? (
        <span className="name-handle" dir="ltr">
          @{member.handle}
        </span>
      ) : null}
    </span>
  );
}
