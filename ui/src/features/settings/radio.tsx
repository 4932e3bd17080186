// Radio groups moved by the arrow keys, Home and End: only the chosen choice
// is in the tab order, and moving selects and focuses.
import { useRef, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from 'react';

// The index a key moves to among `count` choices, or null when the key does
// not move (a held Ctrl, Alt or Meta leaves the key to the shortcuts).
export function radioMove(key: string, mods: { ctrlKey: boolean; altKey: boolean; metaKey: boolean }, at: number, count: number): number | null {
  if (count === 0 || mods.ctrlKey || mods.altKey || mods.metaKey) return null;
  switch (key) {
    case 'ArrowRight':
    case 'ArrowDown':
      return (at + 1) % count;
    case 'ArrowLeft':
    case 'ArrowUp':
      return (at - 1 + count) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}

export interface Choice<T extends string> {
  id: T;
  label: string;
  hint?: string;
  extraLabel?: string;
  render?: (checked: boolean) => ReactNode;
}

export function RadioGroup<T extends string>({
  label,
  describedBy,
  value,
  choices,
  onChoose,
  className,
  testId,
}: {
  label: string;
  describedBy?: string;
  value: T;
  choices: readonly Choice<T>[];
  onChoose: (id: T) => void;
  className?: string;
  testId?: string;
}) {
  const refs = useRef<(HTMLElement | null)[]>([]);
  const at = Math.max(0, choices.findIndex((c) => c.id === value));
  const onKeyDown = (ev: ReactKeyboardEvent) => {
    const next = radioMove(ev.key, ev, at, choices.length);
    if (next === null) return;
    ev.preventDefault();
    onChoose(choices[next]!.id);
    refs.current[next]?.focus();
  };
  return (
    <div role="radiogroup" aria-label={label} aria-describedby={describedBy} className={className ?? 'radio-group'} data-testid={testId} onKeyDown={onKeyDown}>
      {choices.map((c, i) => {
        const checked = c.id === value;
        return (
          <div
            key={c.id}
            ref={(el) => {
              refs.current[i] = el;
            }}
            role="radio"
            aria-checked={checked}
            aria-label={c.extraLabel ? `${c.label}, ${c.extraLabel}` : c.render ? c.label : undefined}
            tabIndex={checked ? 0 : -1}
            className="radio-choice"
            data-choice={c.id}
            onClick={() => onChoose(c.id)}
          >
            {c.render ? (
              c.render(checked)
            ) : (
              <>
                <span className="radio-dot" aria-hidden="true" />
                <span className="radio-text">
                  <span className="radio-label">{c.label}</span>
                  {c.hint ? <span className="radio-hint">{c.hint}</span> : null}
                </span>
              </>
            )}
          </div>
        );
      })}
    </div>
  );
}
