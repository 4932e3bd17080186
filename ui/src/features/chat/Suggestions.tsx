import { useEffect, useState, type KeyboardEvent as ReactKeyboardEvent, type RefObject } from 'react';
import { useLanguage, useT } from '../../i18n/useT';
import { loadEmoji, rememberEmoji, shortcodeMatches, shortcodeQuery, type Emoji, type EmojiData } from './emoji';

export interface Suggestion {
  id: string;
  label: string;
  detail?: string;
}

export interface Completion {
  items: Suggestion[];
  active: number;
  title: string;
  countText: string;
  listLabel: string;
  onKeyDown: (e: ReactKeyboardEvent) => boolean;
  onSelect: () => void;
  pick: (i: number) => void;
}

// The list keys: arrows move, Enter or Tab picks, Escape closes for this trigger.
export function completionKeys(e: ReactKeyboardEvent, count: number, active: number, setActive: (n: number) => void, pick: (i: number) => void, dismiss: () => void): boolean {
  if (count === 0 || e.nativeEvent.isComposing) return false;
  const plain = !e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey;
  if (e.key === 'ArrowDown') setActive((active + 1) % count);
  else if (e.key === 'ArrowUp') setActive((active - 1 + count) % count);
  else if ((e.key === 'Enter' || e.key === 'Tab') && plain) pick(active);
  else if (e.key === 'Escape') dismiss();
  else return false;
  e.preventDefault();
  e.stopPropagation();
  return true;
}

export function useCaret(field: RefObject<HTMLTextAreaElement | null>, text: string): [number, () => void] {
  const [caret, setCaret] = useState(0);
  const read = () => {
    const el = field.current;
    if (el) setCaret(el.selectionStart === el.selectionEnd ? el.selectionStart : -1);
  };
  useEffect(read, [text]); // eslint-disable-line react-hooks/exhaustive-deps
  return [caret, read];
}

export function useShortcodeCompletion(field: RefObject<HTMLTextAreaElement | null>, text: string, replace: (text: string, caret: number) => void): Completion {
  const t = useT();
  const lang = useLanguage();
  const [caret, onSelect] = useCaret(field, text);
  const [data, setData] = useState<EmojiData | null>(null);
  const [active, setActive] = useState(0);
  const [dismissed, setDismissed] = useState<number | null>(null);
  const q = caret >= 0 ? shortcodeQuery(text, caret) : null;
  useEffect(() => {
    if (!q || data) return;
    loadEmoji(lang).then(
      (d) => {
        rememberEmoji(d);
        setData(d);
      },
      () => {},
    );
  }, [q !== null, lang]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => setActive(0), [q?.query]);
  const matches: Emoji[] = q && data && dismissed !== q.start ? shortcodeMatches(data, q.query) : [];
  const pick = (i: number) => {
    const e = matches[i];
    if (!e || !q) return;
    let end = caret;
    if (text[end] === ' ') end++;
    const next = `${text.slice(0, q.start)}${e.unicode} ${text.slice(end)}`;
    const at = q.start + e.unicode.length + 1;
    replace(next, at);
    requestAnimationFrame(() => field.current?.setSelectionRange(at, at));
  };
  return {
    items: matches.map((e) => ({ id: e.hexcode, label: `${e.unicode} :${e.shortcode}:` })),
    active,
    title: q ? t('chat.emojiac.title', { query: q.query }) : '',
    countText: matches.length === 1 ? t('chat.emojiac.count_one') : t('chat.emojiac.count_many', { count: matches.length }),
    listLabel: t('chat.emojiac.label'),
    onKeyDown: (e) => completionKeys(e, matches.length, active, setActive, pick, () => setDismissed(q?.start ?? null)),
    onSelect,
    pick,
  };
}

export function SuggestionList({ completion, testId }: { completion: Completion; testId: string }) {
  if (completion.items.length === 0) return null;
  return (
    <div className="suggestions" data-testid={testId}>
      <div className="suggestions-title">{completion.title}</div>
      <ul role="listbox" aria-label={completion.listLabel}>
        {completion.items.map((s, i) => (
          <li
            key={s.id}
            role="option"
            aria-selected={i === completion.active}
            className={i === completion.active ? 'active' : ''}
            onMouseDown={(e) => {
              e.preventDefault();
              completion.pick(i);
            }}
          >
            <span>{s.label}</span>
            {s.detail ? <span className="suggestion-detail">{s.detail}</span> : null}
          </li>
        ))}
      </ul>
      <span className="visually-hidden" role="status">
        {completion.countText}
      </span>
    </div>
  );
}

export const ShortcodeSuggestions = ({ completion }: { completion: Completion }) => <SuggestionList completion={completion} testId="emoji-suggestions" />;
